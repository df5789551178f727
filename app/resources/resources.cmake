# SPDX-License-Identifier: GPL-3.0-or-later
# The program's icon: PNGs at the usual hicolor sizes rendered from the
# hand-drawn SVG at build time, so that docks, menus and the window frame
# find a sharp picture at every size without Qt's SVG plugin. They are
# linked in as a Qt resource (the application's and so every window's
# icon) and installed beside the SVG.
set(ZV_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZV_ICON_SIZES 16 22 24 32 48 64 128 256)
set(ZV_ICONS_DIR ${PROJECT_BINARY_DIR}/icons)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(zv_icon_files)
foreach(size IN LISTS ZV_ICON_SIZES)
  set(png ${ZV_ICONS_DIR}/${size}x${size}/zvukolov.png)
  add_custom_command(OUTPUT ${png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${ZV_ICONS_DIR}/${size}x${size}
                     COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png
                             --output=${png} ${ZV_RESOURCES_DIR}/zvukolov.svg
                     DEPENDS ${ZV_RESOURCES_DIR}/zvukolov.svg VERBATIM)
  set_source_files_properties(${png} PROPERTIES QT_RESOURCE_ALIAS icons/${size}x${size}/zvukolov.png)
  list(APPEND zv_icon_files ${png})
endforeach()

qt_add_resources(zv_resources "zv_icons" PREFIX "/" FILES ${zv_icon_files})
target_sources(zv_resources PRIVATE ${ZV_RESOURCES_DIR}/AppIcon.cpp)
list(JOIN ZV_ICON_SIZES "," zv_icon_sizes)
target_compile_definitions(zv_resources PRIVATE ZV_VERSION="${PROJECT_VERSION}" "ZV_ICON_SIZES=${zv_icon_sizes}")
# The install rules (packaging/) install the same files.
set(ZV_ICON_SIZES ${ZV_ICON_SIZES} PARENT_SCOPE)
set(ZV_ICONS_DIR ${ZV_ICONS_DIR} PARENT_SCOPE)
