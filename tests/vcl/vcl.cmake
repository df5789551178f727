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
