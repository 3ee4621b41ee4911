# Fails when a header or source of the program's core includes a Qt header: the core
# is built and tested without the toolkit. Run by the build (CMakeLists.txt here) with
# FOLDER, the core's folder, and STAMP, the file touched when every file passes.
file(GLOB_RECURSE files ${FOLDER}/*.h ${FOLDER}/*.cpp)
set(offenders)
foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]Q")
    if(includes)
        file(RELATIVE_PATH name ${FOLDER} ${file})
        list(JOIN includes " " includes)
        list(APPEND offenders "${name}: ${includes}")
    endif()
endforeach()
if(offenders)
    list(JOIN offenders "\n  " text)
    message(FATAL_ERROR "The program's core (src/app/core) must build without Qt, but includes "
                        "Qt headers:\n  ${text}")
endif()
file(TOUCH ${STAMP})
