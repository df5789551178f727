# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/segment_bench [seconds] [segments] [speed]
add_executable(segment_bench ${CMAKE_CURRENT_LIST_DIR}/SegmentBench.cpp)
target_link_libraries(segment_bench PRIVATE zv_window zv_monitor zv_pulse zv_testsupport PkgConfig::SNDFILE zv_warnings)
