zv_add_test(mci_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MciTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CaptureProbe.cpp
            LIBS zv_mmsystem PkgConfig::SNDFILE SOUND)
