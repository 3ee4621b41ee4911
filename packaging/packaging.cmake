# The Debian package of the desktop program: webhmi, the device simulator as
# webhmi-mbsim, the demo page and its example settings under share/webhmi, a desktop
# entry with its icon, AppStream metadata, manual pages, copyright and changelog.
#   cmake --build --preset release --target package  ->  build/release/WEBHMI_DEB_NAME
# The package's dependencies are the packages of the libraries the binaries link, as
# dpkg-shlibdeps finds them; the browser engine's library names the package of its
# helper process there itself.
include(GNUInstallDirs)

set(WEBHMI_RELEASE_DATE 2026-12-16)
# Who answers for the package (its Maintainer field).
set(WEBHMI_PACKAGE_MAINTAINER "webhmi developers <webhmi@example.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_bin ${CMAKE_BINARY_DIR}/packaging)

# The changelog's newest entry must be the version being packaged.
file(STRINGS ${pkg_src}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^webhmi \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: add an entry for version ${PROJECT_VERSION} "
                        "above \"${newest}\"")
endif()

# Files filled in with the version and date; the example settings name the demo page
# and the simulator's usual port.
configure_file(${pkg_src}/webhmi.metainfo.xml.in ${pkg_bin}/webhmi.metainfo.xml @ONLY)
configure_file(${pkg_src}/webhmi.1.in ${pkg_bin}/webhmi.1 @ONLY)
configure_file(${pkg_src}/webhmi-mbsim.1.in ${pkg_bin}/webhmi-mbsim.1 @ONLY)
configure_file(${pkg_src}/changelog ${pkg_bin}/changelog COPYONLY)
function(webhmi_example_settings)
    set(PAGE app.html)
    set(PORT 1502)
    configure_file(${CMAKE_SOURCE_DIR}/demo/webhmi.ini ${pkg_bin}/webhmi.ini @ONLY)
endfunction()
webhmi_example_settings()

# Manual pages and changelog are installed compressed, without name or time stamp.
set(compressed)
foreach(file webhmi.1 webhmi-mbsim.1 changelog)
    add_custom_command(OUTPUT ${pkg_bin}/${file}.gz
        COMMAND gzip -9nkf ${pkg_bin}/${file}
        DEPENDS ${pkg_bin}/${file}
        VERBATIM)
    list(APPEND compressed ${pkg_bin}/${file}.gz)
endforeach()
add_custom_target(webhmi_package_files ALL DEPENDS ${compressed})

install(TARGETS webhmi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS $<TARGET_FILE:mbsim> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME webhmi-mbsim)
# Only installed targets are stripped by CPack; the renamed simulator is done here.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/webhmi-mbsim\")
    endif()")
install(FILES ${CMAKE_SOURCE_DIR}/demo/app.html ${pkg_bin}/webhmi.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/webhmi)
install(FILES ${pkg_src}/webhmi.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_src}/webhmi.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${pkg_bin}/webhmi.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg_bin}/webhmi.1.gz ${pkg_bin}/webhmi-mbsim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_src}/copyright ${pkg_bin}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT deb_arch)
    set(deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME webhmi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the webhmi developers")
set(CPACK_PACKAGE_CONTACT ${WEBHMI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "operator panel for Modbus field devices, drawn by an HTML page")
set(CPACK_PACKAGE_DESCRIPTION
    "webhmi shows a field device's user interface, an ordinary HTML page,
and keeps it live: it reads the device's registers over Modbus RTU on a
serial line or Modbus TCP on the network, pushes every change into the
page and writes what the page sends. It reconnects by itself when the
device goes away.

The package holds a demo page with example settings and a Modbus device
simulator, webhmi-mbsim, to try the program without a device.")
set(CPACK_PACKAGE_FILE_NAME webhmi_${PROJECT_VERSION}_${deb_arch})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# For the package's test (CPack reuses the file name variable for source packages).
set(WEBHMI_DEB_FILE ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_FILE_NAME}.deb)
include(CPack)
