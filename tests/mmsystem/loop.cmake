# SPDX-License-Identifier: GPL-3.0-or-later
zv_add_test(pulse_loop_test SOURCES PulseLoopTest.cpp LIBS zv_mmsystem)
zv_add_test(thread_rules_test SOURCES ThreadRulesTest.cpp LIBS zv_mmsystem)
