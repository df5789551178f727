# SPDX-License-Identifier: GPL-3.0-or-later
# The window framework's tests: in-process on the offscreen platform with the
# program's application object.
zv_add_test(vcl_text_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextRulesTest.cpp)
zv_add_test(vcl_spin_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpinEditTest.cpp)
zv_add_test(vcl_timer_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimerTest.cpp)
zv_add_test(vcl_controls_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlsTest.cpp)
zv_add_test(vcl_form_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormTest.cpp)
zv_add_test(vcl_errorbox_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/ErrorBoxTest.cpp)
zv_add_test(vcl_quit_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuitTest.cpp)
zv_add_test(vcl_session_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionTest.cpp)
zv_add_test(vcl_accessible_test APP SOURCES ${CMAKE_CURRENT_LIST_DIR}/AccessibleTest.cpp)
# The form on Qt's Wayland platform, a client of a headless weston that
# wayland_test.sh starts for it.
add_executable(vcl_wayland_form_test ${CMAKE_CURRENT_LIST_DIR}/WaylandFormTest.cpp)
target_link_libraries(vcl_wayland_form_test PRIVATE zv_appmain zv_warnings)
add_test(NAME vcl_wayland_form_test
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wayland_test.sh $<TARGET_FILE:vcl_wayland_form_test>)
set_tests_properties(vcl_wayland_form_test PROPERTIES TIMEOUT 300)
