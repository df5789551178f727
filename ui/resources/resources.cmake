# SPDX-License-Identifier: GPL-3.0-or-later
# The program's icon (a 32 x 32 PNG rendered from the hand-drawn SVG) as a Qt
# resource, made the application's and so every window's icon at start-up.
set(ZV_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})

qt_add_resources(zv_monitor "zv_icons"
  PREFIX "/"
  BASE ${ZV_RESOURCES_DIR}
  FILES ${ZV_RESOURCES_DIR}/zvukolov.png ${ZV_RESOURCES_DIR}/zvukolov.svg)

if(TARGET zvukolov)
  target_sources(zvukolov PRIVATE ${ZV_RESOURCES_DIR}/AppIcon.cpp)
  target_compile_definitions(zvukolov PRIVATE ZV_VERSION="${PROJECT_VERSION}")
endif()
