# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/reduction_bench [cycles]
add_executable(reduction_bench ${CMAKE_CURRENT_LIST_DIR}/ReductionBench.cpp)
target_link_libraries(reduction_bench PRIVATE zv_pulse zv_testsupport PkgConfig::PULSE)
