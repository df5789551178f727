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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zvukolov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zvukolov developers")
set(CPACK_PACKAGE_CONTACT "zvukolov developers <zvukolov@users.noreply.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "microphone level monitor with automatic volume reduction and recording")
set(CPACK_PACKAGE_DESCRIPTION
  "Shows the microphone's level, binds a slider to the speakers' master volume, lowers the volume while the microphone is loud and records the input in segments, keeping the loud ones as numbered WAV files.")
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
# Recorded sound needs a server, but it may run on another machine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
include(CPack)
