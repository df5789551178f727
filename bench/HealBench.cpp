// SPDX-License-Identifier: GPL-3.0-or-later
// How the window fares when its sound server goes away and when it stalls:
//  - from the server answering again (killed and started on the same
//    socket) to the first reduction by a loud block, seen by a separate
//    client of the server;
//  - the same for a window started while no server answers at all;
//  - the longest stall of the window's event loop, from a probe timer at
//    10 ms in-process, during normal monitoring (loud and quiet in turn,
//    2-s segments recorded) and during a server stopped with SIGSTOP.
// Run by hand: build/bench/heal_bench [restarts] [normal-seconds] [stall-seconds]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "monitor/Unit1.h"

using namespace zvbench;

namespace {

// The longest gap between ticks of a 10-ms timer on the window's thread.
class LoopProbe {
 public:
  LoopProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_) longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
  }
  void Start() {
    longest_ = last_ = 0;
    clock_.start();
    timer_.start(10);
  }
  double LongestMs() {
    timer_.stop();
    return static_cast<double>(longest_) / 1e6;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0, longest_ = 0;
};

void Pump(int ms) { QTest::qWait(ms); }

// Milliseconds from answering until a separate client sees the reduced
// volume; negative when it is not seen within 15 s.
double UntilReduced(Clock::time_point answering) {
  Observer observer;
  Clock::time_point seen;
  if (!zvtest::WaitUntil([&] { return observer.Seen(13107, answering, seen); }, 15000, 1)) return -1;
  return Ms(seen - answering);
}

struct Window {
  TForm1 form;
  Window() {
    Form1 = &form;
    form.DoCreate();
    form.SpinEdit3->SetText("2");  // 200 ms hold
    form.SpinEdit5->SetText("2");  // 2-s segments
    form.Button1Click(nullptr);
  }
  ~Window() {
    form.close();
    QCoreApplication::processEvents();
    Form1 = nullptr;
  }
};

void Recovery(int restarts) {
  zvtest::PulseServer server;
  server.SetSinkVolume(65536);
  Window w;
  Microphone mic(server);
  std::vector<double> times;
  for (int i = 0; i < restarts; ++i) {
    // Normal state, quiet microphone.
    mic.Switch(false);
    if (!zvtest::WaitUntil([&] { return !w.form.Reduced() && !w.form.Timer1->Enabled(); }, 15000, 10)) {
      std::fprintf(stderr, "restart %d: the volume was not given back\n", i);
      return;
    }
    Pump(300);
    mic.Hold(true);
    server.Kill();
    server.Start();
    server.SetSinkVolume(65536);
    const Clock::time_point answering = Clock::now();
    mic.Hold(false);
    mic.Switch(true);
    const double ms = UntilReduced(answering);
    if (ms < 0) {
      std::fprintf(stderr, "restart %d: no reduction seen\n", i);
      return;
    }
    times.push_back(ms);
  }
  Report("server answering -> first reduction", times);
}

// A window started before its server: the start-up's box is answered, the
// server comes, and a loud microphone is to lower the volume.
void ColdStarts(int runs) {
  zvtest::PulseServer server;
  Application->OnMessageBoxShown = [](QMessageBox* box) { box->accept(); };
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    server.Stop();
    {
      Window w;
      server.Start();
      server.SetSinkVolume(65536);
      const Clock::time_point answering = Clock::now();
      Microphone mic(server);
      mic.Switch(true);
      const double ms = UntilReduced(answering);
      if (ms < 0) {
        std::fprintf(stderr, "start %d: no reduction seen\n", i);
        return;
      }
      times.push_back(ms);
      mic.Switch(false);
    }
    QCoreApplication::processEvents();
  }
  Application->OnMessageBoxShown = nullptr;
  Report("started first, server answering -> first reduction", times);
}

// The longest run of the capture handler and of the segment tick.
struct HandlerTimes {
  double block = 0, tick = 0;
  explicit HandlerTimes(TForm1& form) {
    form.BindMessage(MM_WIM_DATA, [this, &form](TMessage& m) {
      const auto t = Clock::now();
      form.HandleWaveInData(m);
      block = std::max(block, Ms(Clock::now() - t));
    });
    form.Timer3->SetOnTimer([this, &form](TObject* sender) {
      const auto t = Clock::now();
      form.Timer3Timer(sender);
      tick = std::max(tick, Ms(Clock::now() - t));
    });
  }
};

void Stalls(int normalSeconds, int stallSeconds) {
  zvtest::PulseServer server;
  Window w;
  HandlerTimes handlers(w.form);
  Microphone mic(server);
  LoopProbe probe;
  probe.Start();
  QElapsedTimer t;
  t.start();
  bool loud = false;
  while (t.elapsed() < normalSeconds * 1000) {
    loud = !loud;
    mic.Switch(loud);
    Pump(700);
  }
  std::printf("%-36s longest %6.1f ms over %d s\n", "window loop, normal monitoring", probe.LongestMs(), normalSeconds);
  std::printf("%-36s capture notice %.1f ms, segment tick %.1f ms\n", "  longest handlers", handlers.block, handlers.tick);

  mic.Hold(true);
  server.Pause();
  probe.Start();
  t.restart();
  // The user moves the slider and the segments go on ticking meanwhile.
  while (t.elapsed() < stallSeconds * 1000) {
    QTest::keyClick(w.form.TrackBar1, Qt::Key_Down);
    Pump(250);
  }
  std::printf("%-36s longest %6.1f ms over %d s\n", "window loop, server stopped", probe.LongestMs(), stallSeconds);
  QElapsedTimer closing;
  closing.start();
  w.form.close();
  std::printf("%-36s %6.1f ms\n", "closing while the server is stopped", static_cast<double>(closing.nsecsElapsed()) / 1e6);
  server.Resume();
  mic.Hold(false);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TApplication app(argc, argv);
  const zvtest::InTempDir scratch;  // the segments go there, wherever it was started
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 10;
  const int normal = argc > 2 ? std::atoi(argv[2]) : 60;
  const int stall = argc > 3 ? std::atoi(argv[3]) : 10;
  const zvtest::PrivateStateHome state;
  if (restarts > 0) {
    Recovery(restarts);
    ColdStarts(restarts);
  }
  Stalls(normal, stall);
  return 0;
}
