// SPDX-License-Identifier: GPL-3.0-or-later
// Reaction time of the automatic reduction, watched by a separate client of
// the sound server: from the first loud sample written into the microphone
// to the speakers' volume change, and from the first sample of the first
// quiet block after the hold to the restore. The microphone is fed at
// real-time pace in 64-byte chunks (8 ms), as a microphone delivers.
// On the FIFO source every byte written reaches the blocks, but a server
// may put sound of its own before ours (silence before the first write),
// which moves the blocks' grid; the feed finds it from where a switch shows
// up in a block. Each change of sound is made on that grid, and the block
// that holds the first changed sample still has to fill: about 128 ms. Every fifth burst
// comes with a segment tick of the running recorder.
//
// Two sources: the FIFO pipe source, and a device-like one (a remap source
// over a null sink's monitor, fed through pacat) whose packets follow the
// latency its clients ask for. Its own delay (pacat's buffer and more)
// is measured first with a bare 8-ms client alone and taken out.
//   latency_bench [bursts] [fifo|room|both] [pulseaudio|pipewire|both]; ZV_FRAGMENT_FRAMES sets the
//   capture fragment.
#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/Unit1.h"
#include "support/Connection.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "BenchSupport.h"

namespace {

using namespace zvbench;

// Far longer than a block (128 ms) or the hold (200 ms) takes.
constexpr int kSwitchMs = 5000;

// The median time from a switch to loud until a bare 8-ms client alone on
// the source hears it; negative when it never does.
double SourceDelay(Microphone& mic) {
  Reference ref;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> delays;
  for (int i = 0; i < 7; ++i) {
    mic.Switch(true);
    Clock::time_point at, heard;
    if (!zvtest::PollUntil([&] { return mic.SwitchedAt(at); }, kSwitchMs, 1) ||
        !zvtest::PollUntil([&] { return ref.LoudAfter(at, heard); }, 3000, 1))
      return -1;
    delays.push_back(Ms(heard - at));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mic.Switch(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Report("source's own delay (bare 8-ms client)", delays);
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

// One run of bursts against a fresh server of the given kind; false when a
// change was never seen. On the room source the times are counted from
// when a bare 8-ms client hears the change.
bool Measure(zvtest::PulseServer::Kind kind, bool room, int bursts) {
  zvtest::PulseServer::Options options;
  options.kind = kind;
  options.micRoom = room;
  zvtest::PulseServer server(options);
  server.SetSinkVolume(65536);
  std::unique_ptr<Microphone> feed;
  double delay = 0;
  if (room) {
    // pacat reads the FIFO from the start: the feed may run before anyone
    // records.
    feed = std::make_unique<Microphone>(server);
    delay = SourceDelay(*feed);
    if (delay < 0) {
      std::fprintf(stderr, "the bare client never heard the sound\n");
      return false;
    }
  }
  TForm1 form;
  Form1 = &form;
  form.DoCreate();
  form.SpinEdit3->SetText("2");  // 200 ms hold
  Observer observer;
  if (!feed) feed = std::make_unique<Microphone>(server);
  Microphone& mic = *feed;

  // Switch the sound right after the window has handled a block. On the
  // FIFO source the switches are kept on the blocks' grid (where a switch to
  // loud shows up inside a block says how far the feed is off it); on the
  // room source they fall anywhere in a block, as a real microphone's do.
  bool switchPending = false, switchTo = false, findOnset = false;
  form.BindMessage(MM_WIM_DATA, [&](TMessage& m) {
    const auto* block = reinterpret_cast<const WAVEHDR*>(m.LParam);
    if (findOnset && !room && block->dwBytesRecorded == block->dwBufferLength) {
      const auto* data = reinterpret_cast<const uint8_t*>(block->lpData);
      for (DWORD k = 0; k < block->dwBytesRecorded; ++k) {
        if (data[k] < 168) continue;
        if (k > 0) mic.Shift(k);
        findOnset = false;
        break;
      }
    }
    form.HandleWaveInData(m);
    if (switchPending) {
      mic.Switch(switchTo);
      switchPending = false;
    }
  });
  auto pump = [](int ms) { QTest::qWait(ms); };
  // The window goes on handling its blocks while we wait.
  auto waitSeen = [&](pa_volume_t volume, Clock::time_point since, Clock::time_point& at) {
    return zvtest::WaitUntil([&] { return observer.Seen(volume, since, at); }, 5000, 1);
  };
  // False when no block came, or the feed did not switch, in time.
  auto switchAtBlock = [&](bool loud, Clock::time_point& at) {
    findOnset = loud;
    switchTo = loud;
    switchPending = true;
    return zvtest::WaitUntil([&] { return !switchPending; }, kSwitchMs, 1) &&
           zvtest::WaitUntil([&] { return mic.SwitchedAt(at); }, kSwitchMs, 1);
  };

  std::vector<double> reduce, restore, afterTick;
  double first = 0;
  // The recorder runs, so a segment tick saves or discards and opens anew.
  form.Button1Click(nullptr);
  pump(500);
  // The first burst finds the blocks' grid and is not counted but for the
  // first reduction of the run.
  for (int i = -1; i < bursts; ++i) {
    Clock::time_point loudAt;
    if (!switchAtBlock(true, loudAt)) {
      std::fprintf(stderr, "burst %d: the sound did not switch to loud\n", i);
      return false;
    }
    // Every fifth burst meets a segment tick at the same moment.
    const bool tick = i % 5 == 1;
    if (tick) form.Timer3Timer(nullptr);
    Clock::time_point seen;
    if (!waitSeen(13107, loudAt, seen)) {
      std::fprintf(stderr, "burst %d: no reduction seen (level %d, reduced %d, slider %d)\n", i,
                   form.Gauge1->Progress(), form.Reduced(), form.TrackBar1->Position());
      return false;
    }
    const double reduced = Ms(seen - loudAt) - delay;
    if (i < 0) first = reduced;
    else reduce.push_back(reduced);
    if (tick) afterTick.push_back(reduced);
    if (!zvtest::WaitUntil([&] { return !form.Timer1->Enabled(); }, kSwitchMs)) {
      std::fprintf(stderr, "burst %d: the hold did not end\n", i);
      return false;
    }
    pump(150);  // loud a little past the hold
    Clock::time_point quietAt;
    if (!switchAtBlock(false, quietAt)) {
      std::fprintf(stderr, "burst %d: the sound did not switch to quiet\n", i);
      return false;
    }
    if (!waitSeen(65536, quietAt, seen)) {
      std::fprintf(stderr, "burst %d: no restore seen\n", i);
      return false;
    }
    if (i >= 0) restore.push_back(Ms(seen - quietAt) - delay);
    pump(300);
  }
  Report("first loud sample -> volume lowered", reduce);
  Report("  the same, with a segment tick", afterTick);
  std::printf("  the first of the run: %.1f ms\n", first);
  Report("first quiet block -> volume restored", restore);
  form.close();
  QCoreApplication::processEvents();
  Form1 = nullptr;
  return true;
}

}  // namespace

// Both servers one after the other, so their figures sit side by side.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TApplication app(argc, argv);
  const zvtest::InTempDir scratch;  // the segments go there, wherever it was started
  const int bursts = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string sources = argc > 2 ? argv[2] : "both";  // fifo, room or both
  const std::string servers = argc > 3 ? argv[3] : "both";  // pulseaudio, pipewire or both
  using Kind = zvtest::PulseServer::Kind;
  for (auto [kind, name] : {std::pair{Kind::PulseAudio, "PulseAudio"}, std::pair{Kind::PipeWire, "PipeWire"}}) {
    if (servers != "both" && (servers == "pipewire") != (kind == Kind::PipeWire)) continue;
    for (bool room : {false, true}) {
      if (sources != "both" && (sources == "room") != room) continue;
      std::printf("%s, %s\n", name, room ? "room source (remap over a null sink's monitor)" : "FIFO pipe source");
      std::fflush(stdout);
      if (!Measure(kind, room, bursts)) return 1;
      // The shared connection notices the old server is gone before the next.
      zvtest::PollUntil(zvtest::Disconnected, 10000, 1);
    }
  }
  return 0;
}
