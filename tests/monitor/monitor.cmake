# SPDX-License-Identifier: GPL-3.0-or-later
# A fake backend: the window through the same calls, faults on demand.
add_library(zv_fakemm STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeMmsystem.h ${CMAKE_CURRENT_LIST_DIR}/FakeMmsystem.cpp)
target_include_directories(zv_fakemm PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zv_fakemm PUBLIC zv_mmsystem PRIVATE zv_warnings)

zv_add_test(monitor_fake_test APP
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorFakeTest.cpp
  LIBS zv_window zv_monitor zv_fakemm)

zv_add_test(monitor_sound_test APP SOUND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorSoundTest.cpp
  LIBS zv_window zv_monitor zv_pulse PkgConfig::SNDFILE)

# The window's icon is the program's resource.
zv_add_test(window_test APP
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowTest.cpp
  LIBS zv_window zv_resources zv_monitor zv_fakemm)
target_compile_definitions(window_test PRIVATE ZV_AUTHOR_DOMAIN_FOR_TESTS="${ZV_AUTHOR_DOMAIN}"
                           ZV_AUTHOR_URL_FOR_TESTS="${ZV_AUTHOR_URL}")
add_dependencies(monitor_sound_test zvukolov)
target_compile_definitions(monitor_sound_test PRIVATE ZV_PROGRAM="$<TARGET_FILE:zvukolov>")

zv_add_test(monitor_heal_test APP SOUND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorHealTest.cpp
  LIBS zv_window zv_monitor zv_pulse)
add_dependencies(monitor_heal_test zvukolov)
target_compile_definitions(monitor_heal_test PRIVATE ZV_PROGRAM="$<TARGET_FILE:zvukolov>")

zv_add_test(monitor_state_test SOUND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorStateTest.cpp)
add_dependencies(monitor_state_test zvukolov)
target_compile_definitions(monitor_state_test PRIVATE ZV_PROGRAM="$<TARGET_FILE:zvukolov>")

zv_add_test(monitor_memory_test SOUND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorMemoryTest.cpp)
add_dependencies(monitor_memory_test zvukolov)
target_compile_definitions(monitor_memory_test PRIVATE ZV_PROGRAM="$<TARGET_FILE:zvukolov>")
