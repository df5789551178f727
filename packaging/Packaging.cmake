# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and the Debian package: the program, its desktop entry and
# its icons in the places the desktop looks for them.
include(GNUInstallDirs)

set(ZV_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/ui/resources)

install(TARGETS zvukolov RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# What a distribution asks of a package: the licence in machine-readable
# form, a changelog and a manual page (both compressed the way Debian's
# tools compress them, without a time stamp), and AppStream metadata for
# software centres.
set(ZV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${ZV_PACKAGING_DIR}/zvukolov.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml @ONLY)
set(ZV_COMPRESSED)
foreach(pair "docs/zvukolov.1:zvukolov.1.gz" "packaging/changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${target}
                     COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/${source}' >'${PROJECT_BINARY_DIR}/${target}'"
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND ZV_COMPRESSED ${PROJECT_BINARY_DIR}/${target})
endforeach()
add_custom_target(zv_package_docs ALL DEPENDS ${ZV_COMPRESSED})
install(FILES ${PROJECT_BINARY_DIR}/zvukolov.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${ZV_PACKAGING_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zvukolov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zvukolov developers")
set(CPACK_PACKAGE_CONTACT "zvukolov developers <zvukolov@users.noreply.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "microphone level monitor with automatic volume reduction and recording")
# Lines of the extended description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [=[
Shows the microphone's level, binds a slider to the speakers' master volume,
lowers the volume while the microphone is loud and records the input in
segments, keeping the loud ones as numbered WAV files.]=])
set(CPACK_PACKAGE_INSTALL_DIRECTORY zvukolov)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies (Qt, libpulse) come from the linked libraries;
# CPack adds them to the ones named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's layout is measured with Liberation Sans (with another font the
# labels run into the fields), and Qt's own texts must be Russian too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation2, qt6-translations-l10n")
# Recorded sound needs a server, but it may run on another machine; a
# Wayland desktop runs the window natively with Qt's Wayland plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, qt6-wayland")
include(CPack)
