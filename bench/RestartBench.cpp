// SPDX-License-Identifier: GPL-3.0-or-later
// How long a restarted server's new sink is heard at full volume while the
// microphone stays loud and the window holds the speakers lowered: from the
// first sight of the new sink at full volume to the first sight of it
// lowered again, seen by a watch of its own that follows the server across
// the restart (tests/support/VolumeWatch). 0 when it is never seen at full
// volume. The server is killed and started again, then stopped and started
// again.
// Run by hand: build/bench/restart_bench [restarts]
#include <QCoreApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "monitor/Unit1.h"
#include "support/TempDir.h"
#include "support/VolumeWatch.h"
#include "support/Wait.h"

using namespace zvbench;

namespace {

constexpr uint32_t kFull = 65536;
constexpr uint32_t kReduced = 13107;

struct Window {
  TForm1 form;
  Window() {
    Form1 = &form;
    form.DoCreate();
    form.SpinEdit3->SetText("2");  // 200 ms hold
  }
  ~Window() {
    form.close();
    QCoreApplication::processEvents();
    Form1 = nullptr;
  }
};

// Milliseconds the new sink was seen at full volume; negative when it was
// not seen lowered again.
double Blast(const zvtest::VolumeWatch& watch, Clock::time_point since) {
  const auto samples = watch.Between(since, Clock::time_point::max());
  Clock::time_point full{};
  bool seenFull = false;
  for (const auto& s : samples) {
    if (s.channels.empty()) continue;
    if (!seenFull && s.Highest() >= kFull) {
      full = s.at;
      seenFull = true;
    } else if (s.Highest() == kReduced) {
      return seenFull ? Ms(s.at - full) : 0;
    }
  }
  return -1;
}

void Restarts(const char* what, int restarts, bool kill) {
  zvtest::PulseServer server;
  server.SetSinkVolume(kFull);
  Window w;
  Microphone mic(server);
  std::vector<double> blasts;
  for (int i = 0; i < restarts; ++i) {
    mic.Switch(true);
    if (!zvtest::WaitUntil([&] { return w.form.Reduced() && server.SinkVolume() == kReduced; }, 10000)) {
      std::fprintf(stderr, "%s %d: not lowered\n", what, i);
      return;
    }
    zvtest::VolumeWatch watch;
    if (!watch.Start()) {
      std::fprintf(stderr, "%s %d: the watch cannot connect\n", what, i);
      return;
    }
    mic.Hold(true);
    const Clock::time_point since = Clock::now();
    if (kill) server.Kill();
    else server.Stop();
    server.Start();
    mic.Hold(false);
    mic.Switch(true);
    if (!zvtest::WaitUntil([&] { return Blast(watch, since) >= 0; }, 10000)) {
      std::fprintf(stderr, "%s %d: the new sink was not seen lowered\n%s", what, i,
                   watch.Describe(since).c_str());
      return;
    }
    blasts.push_back(Blast(watch, since));
    watch.Stop();
    mic.Switch(false);
    if (!zvtest::WaitUntil([&] { return !w.form.Reduced() && server.SinkVolume() == kFull; }, 10000)) {
      std::fprintf(stderr, "%s %d: not given back\n", what, i);
      return;
    }
  }
  Report(what, blasts);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TApplication app(argc, argv);
  const zvtest::InTempDir scratch;
  const zvtest::PrivateStateHome state;
  // The outage's one box is answered.
  Application->OnMessageBoxShown = [](QMessageBox* box) { box->accept(); };
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 10;
  Restarts("killed and started: new sink at full", restarts, true);
  Restarts("stopped and started: new sink at full", restarts, false);
  return 0;
}
