# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules: the program, its desktop entry and its icons in the places
# the desktop looks for them, the manual page and AppStream metadata. The
# Debian package is made from debian/ with dpkg-buildpackage.
include(GNUInstallDirs)

set(ZV_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/ui/resources)

install(TARGETS zvukolov RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page compressed the way Debian's tools compress it (without a
# time stamp), and AppStream metadata for software centres. The contact
# address is the author link's domain, as in debian/control.
set(ZV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${ZV_PACKAGING_DIR}/zvukolov.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/zvukolov.1.gz
                   COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/docs/zvukolov.1' >'${PROJECT_BINARY_DIR}/zvukolov.1.gz'"
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/zvukolov.1 VERBATIM)
add_custom_target(zv_package_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/zvukolov.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/zvukolov.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
