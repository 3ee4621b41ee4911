#include "commtypes.h"

BYTES ConcatenateBytes(const BYTES& A, const BYTES& B) {
    BYTES result;
    result.reserve(A.size() + B.size());
    result.insert(result.end(), A.begin(), A.end());
    result.insert(result.end(), B.begin(), B.end());
    return result;
}
