zv_add_test(wavein_test SOURCES WaveInTest.cpp CaptureProbe.h CaptureProbe.cpp
            LIBS zv_mmsystem zv_monitor SOUND)
