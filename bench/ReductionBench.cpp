// SPDX-License-Identifier: GPL-3.0-or-later
// What the state file costs a reduction: one reduce/restore cycle (the
// reduction remembered, the lowered value written, the volume given back)
// timed on the calling thread, and until the server has confirmed both
// writes and the entry has left the file, with the state file and without
// it (no state folder), on a private PulseAudio and a private PipeWire.
// Run by hand: build/bench/reduction_bench [cycles] [pulseaudio|pipewire|both]
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "mmsystem/mmsystem.h"
#include "support/TempDir.h"
#include "base/Messages.h"

using namespace zvbench;

namespace {

MMRESULT Write(HMIXER mixer, DWORD v) {
  MIXERCONTROLDETAILS_UNSIGNED value{v};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = 1;
  d.cChannels = 1;
  d.cbDetails = sizeof value;
  d.paDetails = &value;
  return mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_SETCONTROLDETAILSF_VALUE);
}

void Cycles(HMIXER mixer, int cycles, const char* what) {
  std::vector<double> calls, whole;
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    zvMixerBeginReduction(mixer, 13107);
    Write(mixer, 13107);
    zvMixerEndReduction(mixer, true, 0);
    const auto t1 = Clock::now();
    zvMixerFlush(mixer, 2000);
    const auto t2 = Clock::now();
    calls.push_back(Ms(t1 - t0));
    whole.push_back(Ms(t2 - t0));
  }
  std::printf("%s\n", what);
  Report("  calls on the window's thread", calls);
  Report("  until the server has confirmed both", whole);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QCoreApplication app(argc, argv);
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string servers = argc > 2 ? argv[2] : "both";
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  using Kind = zvtest::PulseServer::Kind;
  for (auto [kind, name] : {std::pair{Kind::PulseAudio, "PulseAudio"}, std::pair{Kind::PipeWire, "PipeWire"}}) {
    if (servers != "both" && (servers == "pipewire") != (kind == Kind::PipeWire)) continue;
    zvtest::PulseServer::Options options;
    options.kind = kind;
    zvtest::PulseServer server(options);
    server.SetSinkVolume(65536);
    HWND wnd = AllocateHWnd([](TMessage&) {});
    HMIXER mixer = nullptr;
    if (mixerOpen(&mixer, 0, reinterpret_cast<DWORD_PTR>(wnd), 0, CALLBACK_WINDOW) != 0) {
      std::fprintf(stderr, "no mixer on %s\n", name);
      return 1;
    }
    {
      const zvtest::PrivateStateHome state;
      Cycles(mixer, cycles, (std::string(name) + ", with the state file").c_str());
    }
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    Cycles(mixer, cycles, (std::string(name) + ", without it").c_str());
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    mixerClose(mixer);
    DeallocateHWnd(wnd);
  }
  return 0;
}
