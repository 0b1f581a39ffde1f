# What `cmake --install` puts where, the CMake and pkg-config files that let other projects use
# the library, and the Debian package of the command. The install folders (GNUInstallDirs) are
# the top-level file's, which the library's module path is made from too.
include(CMakePackageConfigHelpers)

# Debian wants manual pages compressed; a fixed gzip (-n) keeps the file reproducible.
set(VCAMD_MANPAGE ${CMAKE_BINARY_DIR}/vcamd.1.gz)
add_custom_command(OUTPUT ${VCAMD_MANPAGE}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/vcamd.1 > ${VCAMD_MANPAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/vcamd.1 VERBATIM)
add_custom_target(vcamd_manpage ALL DEPENDS ${VCAMD_MANPAGE})

set(VCAMD_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${VCAMD_CHANGELOG}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${VCAMD_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(vcamd_changelog ALL DEPENDS ${VCAMD_CHANGELOG})
# Building the command alone (`--target vcamd`) still leaves all that the package takes in place.
add_dependencies(vcamd vcamd_manpage vcamd_changelog)

# Component "runtime": the command, its video module and its manual page.
install(TARGETS vcamd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS vcamd_video LIBRARY DESTINATION ${VCAM_MODULE_DIR} COMPONENT runtime)
install(FILES ${VCAMD_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# Component "debian": what only the Debian package adds to "runtime": the systemd unit, its
# options file under /etc, the copyright and the changelog. Left out of a plain `cmake --install`,
# which must not write /etc whatever the prefix.
install(FILES packaging/vcamd.service DESTINATION lib/systemd/system
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/vcamd.default DESTINATION /etc/default RENAME vcamd
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/copyright ${VCAMD_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vcamd COMPONENT debian EXCLUDE_FROM_ALL)

# Component "development": the library, the headers of its public face, the package files.
# server.h needs error.h for what Start returns; the rest of Server is behind its Impl, and nothing
# of xml, soap or http is part of that face.
set(VCAM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vcam)
set_target_properties(vcam PROPERTIES EXPORT_NAME vcam)
install(TARGETS vcam EXPORT vcamTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${VCAM_INCLUDEDIR})
install(FILES src/server/config.h src/server/server.h src/server/fleet.h
  DESTINATION ${VCAM_INCLUDEDIR}/server COMPONENT development)
install(FILES src/common/error.h DESTINATION ${VCAM_INCLUDEDIR}/common COMPONENT development)

set(VCAM_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vcam)
install(EXPORT vcamTargets NAMESPACE vcam:: DESTINATION ${VCAM_CMAKEDIR} COMPONENT development)
configure_package_config_file(cmake/vcamConfig.cmake.in ${CMAKE_BINARY_DIR}/vcamConfig.cmake
  INSTALL_DESTINATION ${VCAM_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vcamConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vcamConfig.cmake ${CMAKE_BINARY_DIR}/vcamConfigVersion.cmake
  DESTINATION ${VCAM_CMAKEDIR} COMPONENT development)

# The prefix is worked out from the file's own place, so the tree can be moved after installing.
file(RELATIVE_PATH VCAM_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VCAM_PC_TO_PREFIX "${VCAM_PC_TO_PREFIX}")
configure_file(cmake/vcam.pc.in ${CMAKE_BINARY_DIR}/vcam.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vcam.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# `make package`: a Debian package of the runtime and debian components. The maintainer address
# is the one the changelog and the copyright file name too.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vcamd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vcamd developers <vcamd@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual ONVIF camera")
# One line per row of the control file: dpkg shows the description as written.
set(CPACK_PACKAGE_DESCRIPTION [=[
vcamd presents itself as an ONVIF video device with one to ten profiles,
answering the device, media, PTZ and imaging services as SOAP 1.2 over
HTTP, with optional WS-Security digest authentication. It is meant for
testing ONVIF clients without cameras: every answer comes from memory.

The package holds the command, its manual page and a systemd unit,
vcamd.service, that is installed disabled and takes its options from
/etc/default/vcamd.]=])
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};vcamd;runtime;/" "${CMAKE_BINARY_DIR};vcamd;debian;/")
# The /etc destination is absolute: with DESTDIR it lands in the staging tree, never in /etc, and
# the prefix is the package's own, not the build's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What -rtsp loads at run time, which no shared-library dependency names.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-x")
include(CPack)
