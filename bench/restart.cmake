# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/restart_bench [restarts]
add_executable(restart_bench ${CMAKE_CURRENT_LIST_DIR}/RestartBench.cpp)
target_link_libraries(restart_bench PRIVATE zv_window zv_monitor zv_pulse zv_testsupport Qt6::Test)
