/*
 * Saves the variable's earlier value, if it had one, so the destructor can restore it or remove
 * the variable again.
 */
#include "scopedenv.h"

#include <cstdlib>

TScopedEnv::TScopedEnv(const char* Name, const char* Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) {
        FOld = old;
        FHadOld = true;
    }
    SetEnvironmentValue(Name, Value);
}

TScopedEnv::~TScopedEnv() {
    SetEnvironmentValue(FName.c_str(), FHadOld ? FOld.c_str() : nullptr);
}
