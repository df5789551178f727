# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/meter_bench
add_executable(meter_bench ${CMAKE_CURRENT_LIST_DIR}/MeterBench.cpp)
target_link_libraries(meter_bench PRIVATE zv_window zv_monitor zv_fakemm benchmark::benchmark zv_warnings)
