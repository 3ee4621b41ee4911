// An environment variable set (or removed) for the scope of one test, its earlier value
// put back when the object goes. The process has one environment: main thread of a
// test only, with no other thread reading the variable meanwhile. The platform's call
// is in posix/scopedenv_posix.cpp and win32/scopedenv_win32.cpp (Windows: the C
// runtime's copy, the one getenv reads).
#pragma once

#include <string>

class TScopedEnv {
public:
    // Value null removes the variable for the scope.
    TScopedEnv(const char* Name, const char* Value);
    TScopedEnv(const char* Name, const std::string& Value) : TScopedEnv(Name, Value.c_str()) {}
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName;
    std::string FOld;
    bool FHadOld = false;
};

// Sets Name to Value in the process's environment; Value null removes it.
void SetEnvironmentValue(const char* Name, const char* Value);
// Makes the C runtime's local time follow TZ as it is now (after a change of it).
void ApplyTimeZone();
