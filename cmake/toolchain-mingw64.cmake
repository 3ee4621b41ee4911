# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 compilers, posix thread
# model (g++-mingw-w64-x86-64-posix), so that std::thread, std::mutex and
# std::condition_variable work. Programs are linked statically (libgcc, libstdc++ and
# winpthread inside the .exe), so they run under Wine or on Windows without any DLL
# beside them. Cross-built programs run through scripts/wine-run, in a Wine prefix
# inside the build folder; CTest and gtest_discover_tests use it as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WEBHMI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WEBHMI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WEBHMI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WEBHMI_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${WEBHMI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;--prefix;${CMAKE_BINARY_DIR}/wineprefix")
endif()
