# SPDX-License-Identifier: GPL-3.0-or-later
zv_add_test(wavein_test SOURCES WaveInTest.cpp CaptureProbe.h CaptureProbe.cpp
            LIBS zv_window zv_monitor zv_mmsystem SOUND)
zv_add_test(downmix_test SOURCES DownMixTest.cpp LIBS zv_mmsystem)
zv_add_test(wavein_stall_test SOURCES StallTest.cpp CaptureProbe.h CaptureProbe.cpp
            LIBS zv_window zv_monitor zv_mmsystem SOUND)
