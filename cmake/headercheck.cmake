# Every header of the core compiles on its own: for each header a source file that
# includes only it (twice, so a header without its include guard fails too), built
# with the include paths of the library the header belongs to. A header that leans on
# an include it does not make itself, or on one of a higher layer, fails the build.
# The check builds no program; its objects are thrown away.

# Adds the check of every header under Folder (subfolders included, except the other
# platform's), compiled with the include paths and definitions of Library. Headers
# that include a Qt header are checked against Qt (QtLibraries) or, when none are
# given, left to the build of the Qt program. CORE: the headers are the core's, checked
# with the core's warnings (WEBHMI_CORE_WARNINGS, CMakeLists.txt).
function(webhmi_check_headers Library Folder)
    cmake_parse_arguments(PARSE_ARGV 2 CHECK "CORE" "" "QT_LIBRARIES")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${Folder}/*.h)
    if(WIN32)
        list(FILTER headers EXCLUDE REGEX "/posix/")
    else()
        list(FILTER headers EXCLUDE REGEX "/win32/")
    endif()
    set(plain_sources)
    set(qt_sources)
    foreach(header ${headers})
        file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${header})
        string(MAKE_C_IDENTIFIER ${name} id)
        set(source ${CMAKE_BINARY_DIR}/headercheck/${id}.cpp)
        file(CONFIGURE OUTPUT ${source}
             CONTENT "#include \"${header}\"\n#include \"${header}\"\n" @ONLY)
        file(STRINGS ${header} qt_includes REGEX "^#include <Q")
        if(qt_includes)
            list(APPEND qt_sources ${source})
        else()
            list(APPEND plain_sources ${source})
        endif()
    endforeach()
    if(plain_sources)
        add_library(headercheck_${Library} OBJECT ${plain_sources})
        target_link_libraries(headercheck_${Library} PRIVATE ${Library})
        if(CHECK_CORE)
            target_compile_options(headercheck_${Library} PRIVATE ${WEBHMI_CORE_WARNINGS})
        endif()
        set_target_properties(headercheck_${Library} PROPERTIES AUTOMOC OFF)
    endif()
    if(qt_sources AND CHECK_QT_LIBRARIES)
        add_library(headercheck_${Library}_qt OBJECT ${qt_sources})
        target_link_libraries(headercheck_${Library}_qt PRIVATE ${Library} ${CHECK_QT_LIBRARIES})
        set_target_properties(headercheck_${Library}_qt PROPERTIES AUTOMOC OFF)
    endif()
endfunction()
