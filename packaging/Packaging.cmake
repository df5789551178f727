# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules: the program, its desktop entry and its icons in the places
# the desktop looks for them, the manual page and AppStream metadata. The
# Debian package is made from debian/ with dpkg-buildpackage.
include(GNUInstallDirs)

set(ZV_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/app/resources)

install(TARGETS zvukolov RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS ZV_ICON_SIZES)
  install(FILES ${ZV_ICONS_DIR}/${size}x${size}/zvukolov.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${ZV_RESOURCES_DIR}/zvukolov.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# AppStream metadata for software centres. The contact address is the
# author link's domain, as in debian/control.
set(ZV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${ZV_PACKAGING_DIR}/zvukolov.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml @ONLY)
# The manual pages, English and Russian, with the project's version and the
# contact of the author link's domain, compressed the way Debian's tools
# compress them (without a time stamp).
set(zv_manuals "zvukolov.1:${CMAKE_INSTALL_MANDIR}/man1" "zvukolov.ru.1:${CMAKE_INSTALL_MANDIR}/ru/man1")
set(zv_manual_files)
foreach(manual IN LISTS zv_manuals)
  string(REPLACE ":" ";" manual "${manual}")
  list(GET manual 0 name)
  list(GET manual 1 destination)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${name}.in ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.gz
                     COMMAND sh -c "gzip -9nc '${PROJECT_BINARY_DIR}/man/${name}' >'${PROJECT_BINARY_DIR}/man/${name}.gz'"
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${name} VERBATIM)
  list(APPEND zv_manual_files ${PROJECT_BINARY_DIR}/man/${name}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${destination} RENAME zvukolov.1.gz)
endforeach()
add_custom_target(zv_package_docs ALL DEPENDS ${zv_manual_files})
install(FILES ${PROJECT_BINARY_DIR}/org.zvukolov.zvukolov.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
