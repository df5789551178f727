// The recorder against a private sound server: resident memory over one
// hour of undecided recording, and the time of "stop" plus "save" at the end
// of a 100 s segment. The pipe microphone runs at the writer's pace, so the
// hour is fed faster than real time, and the file is checked to receive it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mmsystem/mmsystem.h"
#include "support/PulseServer.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBytesPerSecond = 8000;
zvtest::PulseServer* server = nullptr;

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

// The hidden file the recorder is writing in the current folder.
long long RecordingBytes() {
  for (const auto& e : fs::directory_iterator(".")) {
    std::string name = e.path().filename().string();
    if (name.rfind(".zvukolov-rec-", 0) == 0) return static_cast<long long>(e.file_size());
  }
  return -1;
}

// Waits (bounded) until the file holds at least `bytes` of sound.
bool WaitForFile(long long bytes) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (RecordingBytes() < bytes + 44) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Open() {
  Send("OPEN NEW TYPE WAVEAUDIO ALIAS mysound");
  Send("SET mysound TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000");
  if (Send("RECORD mysound") != 0) {
    std::fprintf(stderr, "record failed\n");
    std::exit(1);
  }
}

// Feeds the microphone in 64 kB writes. With `alreadyFed` given, waits
// after each write until the file has it, so that the server never queues
// more than a write's worth, as with a real-time microphone.
void Feed(size_t bytes, long long alreadyFed = -1) {
  std::vector<uint8_t> block(64 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  while (bytes > 0) {
    size_t n = std::min(bytes, block.size());
    block.resize(n);
    server->Write(block);
    bytes -= n;
    if (alreadyFed >= 0) {
      alreadyFed += static_cast<long long>(n);
      WaitForFile(alreadyFed);
    }
  }
}

void PrintMemory(const char* when) {
  std::printf("  %s: VmRSS %6ld kB (anonymous %ld, shared memory %ld, files %ld)", when, ResidentKb(),
              StatusKb("RssAnon"), StatusKb("RssShmem"), StatusKb("RssFile"));
}

// paced: the server's queue stays short as with a live microphone; else
// each ten minutes are written in one burst.
void HourOfRecording(bool paced) {
  std::printf("Resident memory while recording one undecided segment of one hour, fed %s\n",
              paced ? "64 kB at a time" : "in 10-minute bursts");
  Open();
  long start = ResidentKb();
  long startAnon = StatusKb("RssAnon");
  PrintMemory("minute  0");
  std::printf("\n");
  long long fed = 0;
  long peak = start, peakAnon = startAnon;
  for (int minute = 10; minute <= 60; minute += 10) {
    size_t chunk = 10 * 60 * kBytesPerSecond;
    Feed(chunk, paced ? fed : -1);
    fed += static_cast<long long>(chunk);
    if (!WaitForFile(fed)) {
      std::printf("  the file did not receive the sound: %lld of %lld bytes\n", RecordingBytes() - 44, fed);
      std::exit(1);
    }
    peak = std::max(peak, ResidentKb());
    peakAnon = std::max(peakAnon, StatusKb("RssAnon"));
    std::string when = "minute " + std::to_string(minute);
    PrintMemory(when.c_str());
    std::printf(", file holds %lld bytes (fed %lld)\n", RecordingBytes() - 44, fed);
  }
  std::printf("  growth over the hour: VmRSS %ld kB, anonymous %ld kB (target: at most 1024 kB)\n\n", peak - start,
              peakAnon - startAnon);
  Send("close mysound ");
}

void StopAndSave100s(benchmark::State& state) {
  const size_t bytes = 100 * kBytesPerSecond;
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
    HourOfRecording(true);
    HourOfRecording(false);
    std::printf("Stop plus save at the end of a 100 s segment (target: at most 20 ms)\n");
    benchmark::RunSpecifiedBenchmarks();
    server = nullptr;
  }
  fs::current_path(old);
  if (argc <= 1) fs::remove_all(folder);
  benchmark::Shutdown();
  return 0;
}
