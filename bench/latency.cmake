# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/latency_bench [bursts]
add_executable(latency_bench ${CMAKE_CURRENT_LIST_DIR}/LatencyBench.cpp)
target_link_libraries(latency_bench PRIVATE zv_window zv_monitor zv_pulse zv_testsupport PkgConfig::PULSE)
