# SPDX-License-Identifier: GPL-3.0-or-later
# Run by hand: build/bench/mci_bench [folder to record in]
if(TARGET zv_testsupport)
  add_executable(mci_bench ${CMAKE_CURRENT_LIST_DIR}/RecorderBench.cpp
                           ${PROJECT_SOURCE_DIR}/tests/mmsystem/CaptureProbe.cpp)
  target_include_directories(mci_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mci_bench PRIVATE zv_mmsystem zv_testsupport PkgConfig::SNDFILE benchmark::benchmark
                                          zv_warnings)
endif()
