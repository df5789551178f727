# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/watch_bench [seconds] [probes]
add_executable(watch_bench ${CMAKE_CURRENT_LIST_DIR}/WatchBench.cpp)
target_link_libraries(watch_bench PRIVATE zv_pulse zv_testsupport PkgConfig::PULSE)
