// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder against a private sound server: resident memory over one
// hour of undecided recording, and the time of "stop" plus "save" at the end
// of a 100 s segment. The recorder takes the blocks a window hands back to
// the capture; here a probe with many blocks plays the window, so that the
// pipe microphone, which runs at the writer's pace, can be fed faster than
// real time. The file is checked to receive every byte.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <QApplication>

#include "support/CaptureProbe.h"
#include "mmsystem/mmsystem.h"
#include "support/PulseServer.h"
#include "support/Wait.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBytesPerSecond = 8000;
zvtest::PulseServer* server = nullptr;
zvtest::CaptureProbe* capture = nullptr;

// Ends the bench; the sound server is ended first, as no destructor runs.
[[noreturn]] void Fail() {
  if (server) server->Stop();
  std::exit(1);
}

MCIERROR Send(const std::string& text) { return mciSendStringA(text.c_str(), nullptr, 0, nullptr); }

// A field of /proc/self/status in kB.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
long ResidentKb() { return StatusKb("VmRSS"); }

// The size of the unnamed file the recorder is writing in the current
// folder, found among our descriptors.
long long RecordingBytes() {
  const std::string folder = fs::current_path().string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind(folder, 0) != 0) continue;
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<long long>(st.st_size);
  }
  return -1;
}

// Handles blocks until the file holds `bytes` of sound, but for what may
// wait in the write buffer (4 kB) and in a partly filled block.
bool WaitForFile(long long bytes) {
  return zvtest::PumpUntil([&] { return RecordingBytes() + 4096 + 1024 >= bytes + 44; }, 60000);
}

void Open() {
  Send("OPEN NEW TYPE WAVEAUDIO ALIAS mysound");
  Send("SET mysound TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000");
  if (Send("RECORD mysound") != 0) {
    std::fprintf(stderr, "record failed\n");
    Fail();
  }
}

// Feeds the microphone in 64 kB writes, each handled by the window before
// the next, as the capture's queue of blocks is short. A partly filled
// block stays with the device until more comes.
size_t written = 0, handledBefore = 0;
void Feed(size_t bytes) {
  std::vector<uint8_t> block(64 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  while (bytes > 0) {
    size_t n = std::min(bytes, block.size());
    block.resize(n);
    server->Write(block);
    written += n;
    const size_t target = written / 1024 * 1024;
    bytes -= n;
    if (!zvtest::PumpUntil([&] { return handledBefore + capture->received.size() >= target; }, 60000)) {
      std::fprintf(stderr, "the window did not receive the sound: %zu of %zu bytes\n",
                   handledBefore + capture->received.size(), target);
      Fail();
    }
    // The probe keeps a copy of every block: not ours to measure.
    handledBefore += capture->received.size();
    capture->received = {};
    capture->notices = {};
    capture->log = {};
  }
}

void PrintMemory(const char* when) {
  std::printf("  %s: VmRSS %6ld kB (anonymous %ld, shared memory %ld, files %ld)", when, ResidentKb(),
              StatusKb("RssAnon"), StatusKb("RssShmem"), StatusKb("RssFile"));
}

void HourOfRecording() {
  std::printf("Resident memory while recording one undecided segment of one hour, fed 64 kB at a time\n");
  Open();
  long start = ResidentKb();
  long startAnon = StatusKb("RssAnon");
  PrintMemory("minute  0");
  std::printf("\n");
  long long fed = 0;
  long peak = start, peakAnon = startAnon;
  for (int minute = 10; minute <= 60; minute += 10) {
    size_t chunk = 10 * 60 * kBytesPerSecond;
    Feed(chunk);
    fed += static_cast<long long>(chunk);
    if (!WaitForFile(fed)) {
      std::printf("  the file did not receive the sound: %lld of %lld bytes\n", RecordingBytes() - 44, fed);
      Fail();
    }
    peak = std::max(peak, ResidentKb());
    peakAnon = std::max(peakAnon, StatusKb("RssAnon"));
    std::string when = "minute " + std::to_string(minute);
    PrintMemory(when.c_str());
    std::printf(", file holds %lld bytes (fed %lld; the rest in the write buffer)\n", RecordingBytes() - 44, fed);
  }
  std::printf("  growth over the hour: VmRSS %ld kB, anonymous %ld kB (target: at most 1024 kB)\n\n", peak - start,
              peakAnon - startAnon);
  Send("close mysound ");
}

void StopAndSave100s(benchmark::State& state) {
  const size_t bytes = 100 * kBytesPerSecond / 1024 * 1024;
  int n = 0;
  for (auto _ : state) {
    Open();
    Feed(bytes);
    if (!WaitForFile(static_cast<long long>(bytes))) {
      state.SkipWithError("the file did not receive the sound");
      break;
    }
    std::string name = std::to_string(++n) + ".wav";
    auto t0 = std::chrono::steady_clock::now();
    Send("STOP mysound");
    MCIERROR rc = Send("save mysound " + name);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    Send("close mysound ");
    if (rc != 0 || fs::file_size(name) < bytes + 44) {
      state.SkipWithError("save failed");
      break;
    }
    fs::remove(name);
  }
}
BENCHMARK(StopAndSave100s)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  fs::path old = fs::current_path();
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    char tmpl[] = "/tmp/zv-mci-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    folder = tmpl;
  }
  fs::current_path(folder);
  {
    zvtest::PulseServer pulse;
    server = &pulse;
    zvtest::CaptureProbe probe(128);
    probe.requeue = true;
    if (probe.Open() != 0) return 1;
    probe.Run();
    capture = &probe;
    HourOfRecording();
    std::printf("Stop plus save at the end of a 100 s segment (target: at most 20 ms)\n");
    benchmark::RunSpecifiedBenchmarks();
    server = nullptr;
    capture = nullptr;
  }
  fs::current_path(old);
  if (argc <= 1) fs::remove_all(folder);
  benchmark::Shutdown();
  return 0;
}
