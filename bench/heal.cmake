# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/heal_bench [restarts] [normal-seconds] [stall-seconds]
add_executable(heal_bench ${CMAKE_CURRENT_LIST_DIR}/HealBench.cpp)
target_link_libraries(heal_bench PRIVATE zv_window zv_monitor zv_pulse zv_testsupport Qt6::Test PkgConfig::PULSE)
