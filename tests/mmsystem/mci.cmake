# SPDX-License-Identifier: GPL-3.0-or-later
zv_add_test(mci_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MciTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CaptureProbe.cpp
            LIBS zv_mmsystem PkgConfig::SNDFILE SOUND)
# Again, on a disk that refuses unnamed files: the recorder's hidden stand-in.
add_library(zv_no_tmpfile SHARED ${CMAKE_CURRENT_LIST_DIR}/NoTmpfile.cpp)
target_compile_options(zv_no_tmpfile PRIVATE -U_FORTIFY_SOURCE)  # we define open() itself
target_link_libraries(zv_no_tmpfile PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(mci_test zv_no_tmpfile)
add_test(NAME mci_test_no_tmpfile COMMAND mci_test --gtest_filter=MciRecord.*:MciSave*:MciNoCapture.*)
set_tests_properties(mci_test_no_tmpfile PROPERTIES RESOURCE_LOCK sound TIMEOUT 600
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LD_PRELOAD=$<TARGET_FILE:zv_no_tmpfile>")
# The command texts and the WAV header, without a server.
zv_add_test(mci_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MciRulesTest.cpp LIBS zv_mmsystem PkgConfig::SNDFILE)
