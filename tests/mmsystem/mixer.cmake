# SPDX-License-Identifier: GPL-3.0-or-later
zv_add_test(mixer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MixerTest.cpp LIBS zv_mmsystem SOUND)
zv_add_test(reduction_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReductionRulesTest.cpp
  LIBS zv_mmsystem PkgConfig::PULSE)
