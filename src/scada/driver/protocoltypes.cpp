/*
 * Finds a tag's scan interface through a runtime-checked cast, giving null when the tag offers
 * none.
 */
#include "protocoltypes.h"

IScanableTagInterface* GetScanableTagInterface(TComponent* Tag) {
    // A null Tag also yields null, as dynamic_cast on a null pointer does.
    return dynamic_cast<IScanableTagInterface*>(Tag);
}
