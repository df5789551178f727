# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/mci_bench [folder to record in]
if(TARGET zv_testsupport)
  add_executable(mci_bench ${CMAKE_CURRENT_LIST_DIR}/RecorderBench.cpp)
  target_link_libraries(mci_bench PRIVATE zv_pulse zv_captureprobe PkgConfig::SNDFILE benchmark::benchmark
                                          zv_warnings)
endif()
