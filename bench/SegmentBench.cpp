// SPDX-License-Identifier: GPL-3.0-or-later
// The window on the real multimedia layer and a private sound server:
//  1. blocks handled per second while the microphone runs at 8000 bytes a
//     second, on an idle machine and with both cores kept busy, the bytes
//     that never reached the window, and whether every byte came in order
//     (silence that PipeWire's pipe source plays when its writer is late is
//     the server's, and counted apart);
//  2. bytes lost or repeated at 100 segment boundaries that fall at random
//     moments, every segment saved (with the double restart after a save);
//  3. resident memory over many 10-s segments, fed faster than real time.
#include <sndfile.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "monitor/Unit1.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/WavFile.h"

namespace {

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(128 + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude);
  return v;
}

struct Window {
  TForm1 form;
  std::vector<uint8_t> handled;
  size_t blocks = 0;
  Window() {
    Form1 = &form;
    form.DoCreate();
    form.SpinEdit1->SetText("100");  // keep the volume out of it
    form.SpinEdit5->SetText("0");    // segments end only when the bench says
    form.Timer3->SetInterval(0);
    form.BindMessage(MM_WIM_DATA, [this](TMessage& m) {
      const WAVEHDR& h = form.WaveHdr();
      if (h.dwFlags == (WHDR_DONE | WHDR_PREPARED)) {
        handled.insert(handled.end(), h.lpData, h.lpData + h.dwBytesRecorded);
        ++blocks;
      }
      form.HandleWaveInData(m);
    });
  }
  ~Window() {
    form.close();
    QCoreApplication::processEvents();
  }
  bool WaitHandled(size_t bytes, int timeoutMs) {
    return zvtest::WaitUntil([&] { return handled.size() >= bytes; }, timeoutMs, 2);
  }
};

// How the window's stream holds what was written from `before` on: what
// came first, runs of silence the server put in (the pipe source fills a
// cycle its writer missed), bytes changed, and bytes never seen.
struct Traced {
  bool found = false;
  size_t lead = 0, inserted = 0, runs = 0, changed = 0, unread = 0;
};

Traced Trace(const std::vector<uint8_t>& h, size_t before, const std::vector<uint8_t>& sound) {
  Traced t;
  t.unread = sound.size();
  const auto start = std::search(h.begin() + static_cast<long>(before), h.end(), sound.begin(), sound.begin() + 64);
  if (start == h.end()) return t;
  t.found = true;
  t.lead = static_cast<size_t>(start - h.begin()) - before;
  size_t i = before + t.lead, j = 0;
  while (i < h.size() && j < sound.size()) {
    if (h[i] == sound[j]) {
      ++i, ++j;
      continue;
    }
    // The shortest run of silence after which the sound goes on.
    const auto goesOn = [&](size_t at) {
      const size_t n = std::min<size_t>({32, sound.size() - j, h.size() - at});
      return std::equal(sound.begin() + static_cast<long>(j), sound.begin() + static_cast<long>(j + n),
                        h.begin() + static_cast<long>(at));
    };
    size_t k = i;
    while (k < h.size() && h[k] == 128 && !goesOn(k)) ++k;
    if (k > i && k < h.size() && goesOn(k)) {
      t.inserted += k - i, ++t.runs, i = k;
    } else {
      ++t.changed, ++i, ++j;
    }
  }
  t.unread = sound.size() - j;
  return t;
}

void BlockRate(zvtest::PulseServer& server, int seconds, bool busy) {
  Window w;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> load;
  if (busy)
    for (int i = 0; i < 2; ++i)
      load.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
      });
  const size_t bytes = static_cast<size_t>(seconds) * 8000 / 1024 * 1024;
  const std::vector<uint8_t> sound = Noise(bytes, 1, 60);
  const size_t before = w.handled.size(), blocksBefore = w.blocks;
  QElapsedTimer clock;
  clock.start();
  {
    std::jthread writer([&] { server.WritePaced(sound); });
    w.WaitHandled(before + bytes, seconds * 1000 + 20000);
  }
  const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  stop = true;
  load.clear();
  const size_t blocks = w.blocks - blocksBefore;
  // Sound before ours (a former run's tail, or the silence PipeWire's pipe
  // source plays while nothing is written) moves ours later: let it come.
  Traced t;
  zvtest::WaitUntil([&] { return (t = Trace(w.handled, before, sound)).unread == 0; }, 3000, 20);
  const bool exact = t.found && t.changed == 0 && t.unread == 0;
  std::printf("%-22s %4d s: %7.3f blocks/s (target 7.812), %zu bytes written, lost %zu, stream %s\n",
              busy ? "both cores busy" : "idle", seconds, static_cast<double>(blocks) / elapsed, bytes, t.unread,
              exact ? "exact" : "DIFFERS");
  std::printf("  before the first byte written: %zu bytes; the server's silence among ours: %zu bytes in %zu runs\n",
              t.lead, t.inserted, t.runs);
}

void Boundaries(zvtest::PulseServer& server, int count) {
  const zvtest::InTempDir scratch;
  {
    Window w;
    w.form.SpinEdit4->SetText("50");
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
      uint32_t seed = 10;
      while (!stop) server.WritePaced(Noise(800, seed++, 127));  // loud: every segment is saved
    });
    w.form.Button1Click(nullptr);
    const size_t start = w.handled.size();
    std::mt19937 rng(3);
    for (int i = 0; i < count; ++i) {
      // 2 to 4 blocks, ending anywhere between two blocks.
      QTest::qWait(static_cast<int>(256 + rng() % 256));
      w.form.Timer3Timer(nullptr);
    }
    const size_t end = w.handled.size();
    stop = true;
    std::vector<uint8_t> files;
    size_t lost = 0, repeated = 0;
    for (int n = 1; n <= SavedCount; ++n) {
      const std::vector<uint8_t> f = zvtest::ReadSound(QStringLiteral("%1.wav").arg(n));
      files.insert(files.end(), f.begin(), f.end());
    }
    const std::vector<uint8_t> stream(w.handled.begin() + static_cast<long>(start), w.handled.begin() + static_cast<long>(end));
    if (files.size() < stream.size()) lost = stream.size() - files.size();
    else repeated = files.size() - stream.size();
    std::printf("%d boundaries, %d files: %zu bytes handled, %zu in files; lost %.2f and repeated %.2f bytes per "
                "boundary (target 0), files %s the handled stream\n",
                count, SavedCount, stream.size(), files.size(), static_cast<double>(lost) / count,
                static_cast<double>(repeated) / count, files == stream ? "equal" : "DIFFER from");
    writer.join();
  }
}

void Memory(zvtest::PulseServer& server, int segments, int speed) {
  const zvtest::InTempDir scratch;
  {
    Window w;
    w.form.SpinEdit4->SetText("50");
    w.form.Button1Click(nullptr);
    const std::vector<uint8_t> quiet = Noise(80 * 1024, 7, 5), loud = Noise(80 * 1024, 8, 120);
    long first = 0, peak = 0;
    std::printf("resident memory over %d segments of 10 s (fed at %dx real time):\n", segments, speed);
    for (int i = 1; i <= segments; ++i) {
      const std::vector<uint8_t>& sound = i % 2 ? loud : quiet;  // half kept, half discarded
      const size_t target = w.handled.size() + sound.size();
      {
        std::jthread writer([&] { server.WritePaced(sound, 8000 * speed, 1024); });
        w.WaitHandled(target, 60000);
      }
      w.form.Timer3Timer(nullptr);
      QDir().remove(QStringLiteral("%1.wav").arg(SavedCount));
      w.handled.clear();
      w.handled.shrink_to_fit();
      const long rss = StatusKb("VmRSS");
      if (i == 1) first = rss;
      peak = std::max(peak, rss);
      if (i == 1 || i % 60 == 0 || i == segments)
        std::printf("  segment %4d: VmRSS %6ld kB, anonymous %6ld kB\n", i, rss, StatusKb("RssAnon"));
    }
    std::printf("  growth after the first segment: %ld kB\n", peak - first);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines show as they come, also into a file
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int segments = argc > 2 ? std::atoi(argv[2]) : 360;
  const int speed = argc > 3 ? std::atoi(argv[3]) : 8;
  zvtest::PulseServer server;
  TApplication app(argc, argv);
  if (seconds > 0) {
    BlockRate(server, seconds, false);
    BlockRate(server, seconds, true);
  }
  Boundaries(server, 100);
  if (segments > 0) Memory(server, segments, speed);
  return 0;
}
