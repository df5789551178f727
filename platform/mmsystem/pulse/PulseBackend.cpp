// SPDX-License-Identifier: GPL-3.0-or-later
// The backend over PulseAudio or PipeWire's pulse server, installed into
// the calls while the program starts: linked as an object, so that linking
// it is all a program or test needs to do.
#include "capture/WaveIn.h"
#include "mmsystem/Backend.h"
#include "recorder/Mci.h"
#include "server/ServerNotice.h"
#include "volume/Mixer.h"

namespace {

const bool g_installed = [] {
  zv::mm::Install(zv::mm::Backends{&zv::capture::TheWaveIn(), &zv::mixer::TheMixer(), &zv::pulse::TheServerNotice(),
                                   &zv::mci::TheRecorder()});
  return true;
}();

}  // namespace
