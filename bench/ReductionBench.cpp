// SPDX-License-Identifier: GPL-3.0-or-later
// What the state file costs a reduction: one reduce/restore cycle (the
// reduction remembered, the lowered value written, the volume given back)
// timed on the calling thread, and until the server has confirmed both
// writes and the entry has left the file, with the state file and without
// it (no state folder), and with the state folder's lock held by another
// process, on a private PulseAudio and a private PipeWire.
// Run by hand: build/bench/reduction_bench [cycles] [pulseaudio|pipewire|both]
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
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
  std::vector<double> calls, lowered, whole;
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    zvMixerBeginReduction(mixer, 13107);
    Write(mixer, 13107);
    const auto t1 = Clock::now();
    zvMixerFlush(mixer, 5000);
    const auto t2 = Clock::now();
    zvMixerEndReduction(mixer, true, 0);
    const auto t3 = Clock::now();
    zvMixerFlush(mixer, 5000);
    const auto t4 = Clock::now();
    calls.push_back(Ms(t1 - t0) + Ms(t3 - t2));
    lowered.push_back(Ms(t2 - t0));
    whole.push_back(Ms(t4 - t2));
  }
  std::printf("%s\n", what);
  Report("  calls on the window's thread", calls);
  Report("  until the server has the lowered volume", lowered);
  Report("  from the end until the server has the volume back", whole);
}

// Holds the state folder's lock from a process of its own until killed.
pid_t HoldLock(const std::string& folder) {
  mkdir(folder.c_str(), 0700);
  const std::string lock = folder + "/lock";
  const char* argv[] = {"flock", lock.c_str(), "sleep", "600", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "flock", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attr);
  usleep(200000);  // flock takes it at once; a moment covers a busy machine
  return pid;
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
    {
      const zvtest::PrivateStateHome state;
      const pid_t holder = HoldLock(state.dir.path().toStdString() + "/zvukolov");
      Cycles(mixer, std::max(1, cycles / 10), (std::string(name) + ", the lock held by another process").c_str());
      if (holder > 0) {
        kill(-holder, SIGKILL);
        waitpid(holder, nullptr, 0);
      }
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
