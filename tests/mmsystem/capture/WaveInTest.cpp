// SPDX-License-Identifier: GPL-3.0-or-later
// Wave input over a private sound server of either kind: the microphone is
// a pipe source fed by the test, so every captured byte is known.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/CaptureProbe.h"
#include "support/Connection.h"
#include "support/LogCapture.h"
#include "support/PulseServer.h"
#include "support/Sines.h"
#include "support/Wait.h"
#include "capture/Ring.h"
#include "mmsystem/Tap.h"
#include "monitor/Level.h"

namespace zvtest {
namespace {

constexpr DWORD kDone = WHDR_DONE | WHDR_PREPARED;

// A byte sequence in which any 1024 consecutive bytes occur only once.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 0x2545F491u) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint8_t> Fill(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// A second device on the same microphone tells the test when the server has
// passed sound on: once it has the bytes, so had every stream of ours. Its
// many small blocks take a whole burst, and every write is a multiple of
// their size, so no byte waits in a half-filled block.
constexpr size_t kObserverBlocks = 64;

class WaveIn : public ::testing::Test {
 protected:
  void Start(PulseServer::Options options = {}) { server = std::make_unique<PulseServer>(options); }
  // PulseAudio's pipe source runs at the writer's pace; PipeWire's runs on
  // the graph's clock and plays silence of its own while its FIFO is empty.
  bool WriterPaced() const { return !server->IsPipeWire(); }
  void Stop() {
    server.reset();
    // The shared connection must notice before the next server comes up,
    // or it would talk to the old one.
    ASSERT_TRUE(PumpUntil(Disconnected));
  }
  // Starts a server with the observer running beside the stream under
  // test; false where a second capture stream of ours starves (PipeWire).
  bool StartWithObserver() {
    Start();
    if (server->SecondCaptureStreamStarves()) return false;
    observer = std::make_unique<CaptureProbe>(kObserverBlocks, 64);
    observer->requeue = true;
    EXPECT_EQ(MMSYSERR_NOERROR, observer->Open());
    observer->Run();
    return true;
  }
  void TearDown() override {
    observer.reset();
    if (server) Stop();
  }
  std::unique_ptr<PulseServer> server;
  std::unique_ptr<CaptureProbe> observer;
};

TEST_F(WaveIn, CountsCaptureSourcesButNotMonitorsAndOpensTheMicrophone) {
  struct Row {
    const char* name;
    PulseServer::Options options;
    UINT count;
    MMRESULT open;
  };
  const Row rows[] = {
      {"microphone is the default", {true, true}, 1, MMSYSERR_NOERROR},
      {"default is the speakers' monitor", {true, false}, 1, MMSYSERR_NOERROR},
      {"only the monitor", {false, false}, 0, MMSYSERR_BADDEVICEID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.options);
    EXPECT_EQ(row.count, waveInGetNumDevs());
    {
      CaptureProbe probe;
      ASSERT_EQ(row.open, probe.Open());
      if (row.open == MMSYSERR_NOERROR) {
        // Our one stream records from the pipe source, whatever the default.
        std::string mic = server->IndexOf("sources", "mic");
        ASSERT_FALSE(mic.empty());
        EXPECT_EQ(std::vector<std::string>{mic}, server->RecordedSources());
      }
    }
    Stop();
  }
}

// Streams of PipeWire's pulse server carry this property; streams of its
// own protocol do not.
constexpr const char* kPulseProtocol = "client.api = \"pipewire-pulse\"";

std::string SourceOutputs(const PulseServer& server) {
  return RunCapture({"env", "PULSE_SERVER=" + server.ServerString(), "pactl", "list", "source-outputs"});
}

// On PipeWire the capture is a stream of PipeWire's own protocol, asking for
// a cycle of half a block; on PulseAudio it is a pulse stream.
TEST_F(WaveIn, OnPipeWireTheStreamSpeaksPipeWiresOwnProtocol) {
  Start();
  CaptureProbe probe;
  probe.requeue = true;
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  probe.Run();
  ASSERT_EQ(1, server->SourceOutputCount());
  const std::string outputs = SourceOutputs(*server);
  if (server->IsPipeWire()) {
    EXPECT_EQ(std::string::npos, outputs.find(kPulseProtocol)) << outputs;
    EXPECT_NE(std::string::npos, outputs.find("node.latency = \"512/8000\"")) << outputs;
  } else {
    EXPECT_NE(std::string::npos, outputs.find("protocol-native")) << outputs;
  }
  // It carries the microphone's sound.
  server->Write(Fill(2048, 0x31));
  ASSERT_TRUE(PumpUntil([&] { return probe.Count(0x31) >= 1024; }));
}

// The PipeWire reached by default may be another one than the server the
// pulse protocol talks to (a desktop's own beside the pulse server named in
// the environment): capture then stays on the pulse protocol, on the right
// server's microphone.
TEST_F(WaveIn, AnotherPipeWireThanThePulseServersIsNeverCapturedFrom) {
  if (PulseServer::EnvironmentKind() != PulseServer::Kind::PipeWire) GTEST_SKIP() << "PipeWire only";
  PulseServer other;
  Start();
  setenv("PIPEWIRE_RUNTIME_DIR", (other.Dir() + "/run").c_str(), 1);
  // A connection made while ours came up found its PipeWire: start afresh.
  ASSERT_EQ(1u, waveInGetNumDevs());
  ASSERT_GT(server->DropClients(), 0);
  ASSERT_TRUE(PumpUntil(Disconnected));
  {
    CaptureProbe probe;
    probe.requeue = true;
    ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
    probe.Run();
    EXPECT_EQ(0, RunCapture({"env", "PULSE_SERVER=" + other.ServerString(), "pactl", "list", "short",
                             "source-outputs"}).size())
        << "recording from the other PipeWire";
    ASSERT_EQ(1, server->SourceOutputCount());
    EXPECT_NE(std::string::npos, SourceOutputs(*server).find(kPulseProtocol));
    server->Write(Fill(2048, 0x32));
    ASSERT_TRUE(PumpUntil([&] { return probe.Count(0x32) >= 1024; }));
  }
}

TEST_F(WaveIn, WithoutAServerThereIsNoDevice) {
  ASSERT_TRUE(Disconnected());
  setenv("PULSE_SERVER", "unix:/nonexistent/zv-no-server/native", 1);
  EXPECT_EQ(0u, waveInGetNumDevs());
  CaptureProbe probe;
  EXPECT_NE(MMSYSERR_NOERROR, probe.Open());
  EXPECT_EQ(nullptr, probe.Handle());
}

TEST_F(WaveIn, OpenRefusesWhatItCannotDeliver) {
  Start();
  struct Row {
    const char* name;
    void (*change)(WAVEFORMATEX&);
  };
  const Row formats[] = {
      {"not PCM", [](WAVEFORMATEX& f) { f.wFormatTag = 3; }},
      {"two channels", [](WAVEFORMATEX& f) { f.nChannels = 2; }},
      {"44100 Hz", [](WAVEFORMATEX& f) { f.nSamplesPerSec = 44100; }},
      {"16 bits", [](WAVEFORMATEX& f) { f.wBitsPerSample = 16; }},
      {"block align 2", [](WAVEFORMATEX& f) { f.nBlockAlign = 2; }},
      {"16000 bytes a second", [](WAVEFORMATEX& f) { f.nAvgBytesPerSec = 16000; }},
  };
  for (const Row& row : formats) {
    SCOPED_TRACE(row.name);
    WAVEFORMATEX f = CaptureProbe::Format();
    row.change(f);
    HWAVEIN h = nullptr;
    EXPECT_EQ(WAVERR_BADFORMAT, waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_WINDOW));
    EXPECT_EQ(nullptr, h);
  }

  struct IdRow {
    UINT id;
    MMRESULT result;
  };
  for (IdRow row : {IdRow{0, MMSYSERR_NOERROR}, IdRow{1, MMSYSERR_BADDEVICEID}, IdRow{77, MMSYSERR_BADDEVICEID}}) {
    SCOPED_TRACE(row.id);
    CaptureProbe probe;
    EXPECT_EQ(row.result, probe.Open(row.id));
  }

  WAVEFORMATEX f = CaptureProbe::Format();
  HWAVEIN h = nullptr;
  EXPECT_EQ(MMSYSERR_INVALPARAM, waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, CALLBACK_WINDOW));
  EXPECT_EQ(MMSYSERR_INVALPARAM, waveInOpen(&h, WAVE_MAPPER, nullptr, 0, 0, CALLBACK_WINDOW));
  EXPECT_EQ(0, server->SourceOutputCount());
}

TEST_F(WaveIn, HeadersMustBePreparedAndCannotBeTakenBackWhileQueued) {
  Start();
  CaptureProbe probe(2);
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  HWAVEIN h = probe.Handle();

  struct Row {
    const char* name;
    void (*spoil)(WAVEHDR&, UINT&);
  };
  const Row bad[] = {
      {"no buffer", [](WAVEHDR& w, UINT&) { w.lpData = nullptr; }},
      {"zero length", [](WAVEHDR& w, UINT&) { w.dwBufferLength = 0; }},
      {"wrong size", [](WAVEHDR&, UINT& size) { size = sizeof(WAVEHDR) - 1; }},
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    WAVEHDR w = probe.Header(1);
    UINT size = sizeof(WAVEHDR);
    row.spoil(w, size);
    EXPECT_NE(MMSYSERR_NOERROR, waveInPrepareHeader(h, &w, size));
  }
  EXPECT_NE(MMSYSERR_NOERROR, waveInPrepareHeader(h, nullptr, sizeof(WAVEHDR)));

  EXPECT_EQ(WAVERR_UNPREPARED, probe.Queue(0));
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Prepare(0));
  EXPECT_TRUE(probe.Header(0).dwFlags & WHDR_PREPARED);
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Queue(0));
  EXPECT_EQ(0u, probe.Header(0).dwBytesRecorded);
  EXPECT_NE(MMSYSERR_NOERROR, probe.Queue(0)) << "queued twice";
  EXPECT_EQ(WAVERR_STILLPLAYING, probe.Unprepare(0));
  EXPECT_EQ(WAVERR_STILLPLAYING, probe.Close());

  // Reset without start hands the block back empty.
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Reset());
  ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == 1; }));
  EXPECT_EQ(kDone, probe.notices[0].flags);
  EXPECT_EQ(0u, probe.notices[0].bytes);
  EXPECT_EQ(MMSYSERR_NOERROR, probe.Unprepare(0));
  EXPECT_NE(kDone, probe.Header(0).dwFlags);
  EXPECT_FALSE(probe.Header(0).dwFlags & WHDR_PREPARED);
  EXPECT_EQ(WAVERR_UNPREPARED, probe.Queue(0));
  EXPECT_EQ(MMSYSERR_NOERROR, probe.Close());
}

TEST_F(WaveIn, HandlesThatAreNotOpenAreRefusedWithoutBeingUsed) {
  Start();
  CaptureProbe closed;
  ASSERT_EQ(MMSYSERR_NOERROR, closed.Open());
  HWAVEIN stale = closed.Handle();
  ASSERT_EQ(MMSYSERR_NOERROR, closed.Close());

  // Unmapped: any read through it would crash the test.
  HWAVEIN garbage = reinterpret_cast<HWAVEIN>(uintptr_t{0x10});
  std::vector<char> buffer(1024);
  WAVEHDR hdr{};
  hdr.lpData = buffer.data();
  hdr.dwBufferLength = 1024;

  using Call = MMRESULT (*)(HWAVEIN, WAVEHDR*);
  const std::pair<const char*, Call> calls[] = {
      {"prepare", [](HWAVEIN h, WAVEHDR* w) { return waveInPrepareHeader(h, w, sizeof(WAVEHDR)); }},
      {"unprepare", [](HWAVEIN h, WAVEHDR* w) { return waveInUnprepareHeader(h, w, sizeof(WAVEHDR)); }},
      {"add", [](HWAVEIN h, WAVEHDR* w) { return waveInAddBuffer(h, w, sizeof(WAVEHDR)); }},
      {"start", [](HWAVEIN h, WAVEHDR*) { return waveInStart(h); }},
      {"reset", [](HWAVEIN h, WAVEHDR*) { return waveInReset(h); }},
      {"close", [](HWAVEIN h, WAVEHDR*) { return waveInClose(h); }},
  };
  const std::pair<const char*, HWAVEIN> handles[] = {{"null", nullptr}, {"closed", stale}, {"garbage", garbage}};
  for (const auto& [handleName, handle] : handles) {
    for (const auto& [callName, call] : calls) {
      SCOPED_TRACE(std::string(callName) + " on a " + handleName + " handle");
      hdr.dwFlags = WHDR_PREPARED;
      EXPECT_EQ(MMSYSERR_INVALHANDLE, call(handle, &hdr));
    }
  }
  EXPECT_TRUE(closed.log.empty());
}

// PipeWire's pipe source may slip a fragment of its own silence into the
// input, or drop one to catch up (64-128 bytes; parecord sees it too). The
// 64-byte pieces of got not where they belong in sound: each is looked for
// near where the one before it ended.
size_t Misplaced(const std::vector<uint8_t>& sound, const std::vector<uint8_t>& got) {
  constexpr size_t kPiece = 64;
  constexpr size_t kReach = 512;
  size_t expected = 0;
  size_t misplaced = 0;
  for (size_t i = 0; i + kPiece <= got.size(); i += kPiece) {
    const auto lo = sound.begin() + static_cast<long>(expected > kReach ? expected - kReach : 0);
    const auto hi = sound.begin() + static_cast<long>(std::min(sound.size(), expected + kReach + kPiece));
    const auto piece = got.begin() + static_cast<long>(i);
    const auto at = std::search(lo, hi, piece, piece + static_cast<long>(kPiece));
    if (at == hi) {
      ++misplaced;
      expected += kPiece;
      continue;
    }
    const auto offset = static_cast<size_t>(at - sound.begin());
    if (offset != expected) ++misplaced;
    expected = offset + kPiece;
  }
  return misplaced;
}

// Blocks come back full (flags 3, 1024 bytes) holding exactly what was fed
// to the microphone, one after the other without any gap: also with the
// program's single block, whose time with the window loses nothing. Every
// block queued again reaches the recorder's feed, in the same order. On
// PipeWire, whose source itself may slip or drop a fragment, nearly all.
TEST_F(WaveIn, BlocksHoldExactlyTheBytesFedToTheMicrophone) {
  struct Row {
    size_t blocks;
  };
  for (Row row : {Row{1}, Row{2}}) {
    SCOPED_TRACE(row.blocks);
    Start();
    const std::vector<uint8_t> sound = Pattern(8000 * 3);
    std::vector<uint8_t> fed;
    zv::tap::SetFeed([&](const uint8_t* data, size_t n) { fed.insert(fed.end(), data, data + n); });
    // A failed assertion leaves this scope early: the feed must not outlive fed.
    struct FeedReset {
      ~FeedReset() { zv::tap::SetFeed({}); }
    } feedReset;
    {
      CaptureProbe probe(row.blocks);
      probe.requeue = true;
      ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
      // The program's order: prepare, start, then queue.
      for (size_t i = 0; i < row.blocks; ++i) ASSERT_EQ(MMSYSERR_NOERROR, probe.Prepare(i));
      ASSERT_EQ(MMSYSERR_NOERROR, probe.Start());
      for (size_t i = 0; i < row.blocks; ++i) ASSERT_EQ(MMSYSERR_NOERROR, probe.Queue(i));
      {
        std::jthread writer([&] { server->WritePacedAhead(sound); });
        ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() >= 12; }));
      }
      EXPECT_EQ(0, probe.requeueFailures);
      size_t next = 0;
      std::vector<uint8_t> got;  // PipeWire: what the blocks held after its first silence
      for (size_t i = 0; i < probe.notices.size(); ++i) {
        SCOPED_TRACE(i);
        const Notice& n = probe.notices[i];
        EXPECT_EQ(reinterpret_cast<WPARAM>(probe.Handle()), n.device);
        ASSERT_EQ(1024u, n.bytes);
        // Only a new stream's own silence before any sound is marked unheard.
        if (n.flags == (kDone | WHDR_ZV_UNHEARD)) {
          EXPECT_EQ(std::count(n.data.begin(), n.data.end(), 0x80), 1024) << "a block with sound marked unheard";
          EXPECT_TRUE(got.empty() && next == 0) << "silence after the first sound marked unheard";
          if (!WriterPaced()) continue;
        }
        if (n.flags != (kDone | WHDR_ZV_UNHEARD)) {
          ASSERT_EQ(kDone, n.flags);
        }
        auto from = n.data.begin();
        if (!WriterPaced()) {
          // Until our first byte arrives the source plays its own silence.
          if (got.empty()) from = std::find_if(from, n.data.end(), [](uint8_t b) { return b != 0x80; });
          got.insert(got.end(), from, n.data.end());
          continue;
        }
        auto at = std::search(sound.begin() + static_cast<long>(next), sound.end(), from, n.data.end());
        ASSERT_NE(sound.end(), at) << "block is not a later slice of what was written";
        size_t offset = static_cast<size_t>(at - sound.begin());
        if (next > 0) {
          EXPECT_EQ(next, offset) << "gap or overlap between blocks";
        }
        next = offset + static_cast<size_t>(n.data.end() - from);
      }
      if (!WriterPaced()) {
        ASSERT_GE(got.size(), 8u * 1024u);
        EXPECT_LE(Misplaced(sound, got) * 16, got.size() / 64) << "more strays than the source's own";
      }
      EXPECT_EQ(probe.received, fed) << "the feed differs from the blocks handled";
    }
    Stop();
  }
}

// Microphones as they come: stereo at 48 kHz in 16 bits or float, and mono.
// Each reads as what it carries: the blocks (what the recorder writes) peak
// within 2 of the input, the gauge within 1 level, on either server.
TEST_F(WaveIn, EveryMicrophoneReadsTheSameLevel) {
  const std::vector<int>& peaks = kSinePeaks;
  for (const MicrophoneKind& row : MicrophonesAsTheyCome()) {
    SCOPED_TRACE(row.name);
    const PulseServer::Options& options = row.options;
    Start(options);
    std::vector<uint8_t> sound = Sines(options, peaks, kSineSeconds);
    // Quiet after the last: its blocks fill.
    sound.resize(sound.size() + server->MicBytesPerSecond() / 2, 0);
    {
      CaptureProbe probe;
      probe.requeue = true;
      ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
      probe.Run();
      std::atomic<bool> fed{false};
      {
        std::jthread writer([&] {
          server->WritePacedAhead(sound);
          fed = true;
        });
        const size_t blocks = static_cast<size_t>((static_cast<double>(peaks.size()) * kSineSeconds + 0.5) * 8000 / 1024);
        ASSERT_TRUE(PumpUntil([&] { return fed && probe.notices.size() >= blocks; }));
      }
      std::vector<int> blockPeaks;
      for (const Notice& n : probe.notices)
        if (n.bytes == 1024) blockPeaks.push_back(BlockPeak(n.data.data(), n.bytes));
      std::ostringstream seen;
      for (int p : blockPeaks) seen << p << ' ';
      SCOPED_TRACE("block peaks: " + seen.str());
      EXPECT_LE(*std::max_element(blockPeaks.begin(), blockPeaks.end()), peaks.front() + 2) << "hotter than the input";
      for (int peak : peaks) {
        SCOPED_TRACE(peak);
        // Blocks wholly inside this peak's stretch; blocks across a change
        // show the louder side.
        const auto inside = std::count_if(blockPeaks.begin(), blockPeaks.end(), [&](int p) {
          return std::abs(p - peak) <= 2 && std::abs(PeakToLevel(p) - PeakToLevel(peak)) <= 1;
        });
        EXPECT_GE(inside, 2) << "level " << PeakToLevel(peak) << " never showed";
      }
    }
    Stop();
  }
}

// Whether a byte run of `value` lies wholly inside data, in one piece.
bool OneRun(const std::vector<uint8_t>& data, uint8_t value, size_t count) {
  auto first = std::find(data.begin(), data.end(), value);
  return static_cast<size_t>(std::count(data.begin(), data.end(), value)) == count &&
         static_cast<size_t>(data.end() - first) >= count &&
         std::all_of(first, first + static_cast<long>(count), [value](uint8_t b) { return b == value; });
}

TEST_F(WaveIn, NothingBeforeStartAndNothingLostWhileTheBlockIsAway) {
  if (!StartWithObserver()) GTEST_SKIP() << "a second capture stream starves on PipeWire";

  CaptureProbe probe;
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Prepare());
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Queue());

  // Before start.
  server->Write(Fill(512, 0x11));
  server->Write(Fill(64, 0x12));
  ASSERT_TRUE(PumpUntil([&] { return observer->Count(0x12) == 64; }));
  EXPECT_TRUE(probe.notices.empty());

  ASSERT_EQ(MMSYSERR_NOERROR, probe.Start());
  server->Write(Fill(1088, 0x22));
  ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == 1; }));
  ASSERT_EQ(kDone, probe.notices[0].flags);
  ASSERT_EQ(1024u, probe.notices[0].bytes);
  EXPECT_EQ(0u, probe.Count(0x11)) << "sound from before the start was delivered";

  // The block is with us: what comes now waits for it, in order.
  server->Write(Fill(512, 0x33));
  server->Write(Fill(64, 0x34));
  ASSERT_TRUE(PumpUntil([&] { return observer->Count(0x34) == 64; }));
  ASSERT_EQ(1u, probe.notices.size());
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Queue());
  server->Write(Fill(1088, 0x44));
  ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == 2; }));
  const Notice& second = probe.notices[1];
  ASSERT_EQ(kDone, second.flags);
  ASSERT_EQ(1024u, second.bytes);
  // The last stragglers of the marker may land after the start; the rest
  // of the stream is whole and in order.
  EXPECT_EQ(1088u, probe.Count(0x22));
  EXPECT_TRUE(OneRun(probe.received, 0x33, 512)) << "sound from while the block was away was lost";
  EXPECT_TRUE(OneRun(probe.received, 0x34, 64));
  EXPECT_TRUE(std::is_sorted(probe.received.begin(), probe.received.end())) << "out of order";
}

// More than the ring holds while the window keeps its block: the newest
// sound is kept whole and the re-queued blocks come back at once.
TEST_F(WaveIn, AWindowFarBehindGetsTheNewestSound) {
  if (!StartWithObserver()) GTEST_SKIP() << "a second capture stream starves on PipeWire";
  CaptureProbe probe;
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  probe.Run();
  const std::vector<uint8_t> first = Fill(1024, 0x01);
  server->Write(first);
  ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == 1; }));
  const std::vector<uint8_t> flood = Pattern(3 * 8192);
  for (size_t at = 0; at < flood.size(); at += 4096) {
    server->Write(std::vector<uint8_t>(flood.begin() + static_cast<long>(at), flood.begin() + static_cast<long>(at + 4096)));
    ASSERT_TRUE(PumpUntil([&] { return observer->received.size() == first.size() + at + 4096; }));
  }
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(MMSYSERR_NOERROR, probe.Queue());
    ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == i + 2; })) << "a block waited for new sound";
  }
  const std::vector<uint8_t> newest(flood.end() - 8192, flood.end());
  EXPECT_EQ(newest, std::vector<uint8_t>(probe.received.begin() + 1024, probe.received.end()));
}

// The ring by itself: order across the wrap, holes as silence, the oldest
// giving way when full.
TEST(CaptureRing, KeepsOrderAndTheNewestBytes) {
  struct Step {
    int push;     // bytes pushed (counting on from the last), or -n for a hole of n
    size_t pop;   // then popped
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> popped;   // byte values expected from all pops, 128 for a hole
    uint64_t dropped;
  };
  auto run = [](int from, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back((from + i) & 0xFF);
    return v;
  };
  auto cat = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Row> rows = {
      {"in and out", {{5, 5}}, run(0, 5), 0},
      {"across the wrap", {{6, 4}, {4, 6}}, run(0, 10), 0},
      {"hole is silence", {{2, 0}, {-3, 0}, {1, 9}}, cat({run(0, 2), {128, 128, 128}, run(2, 1)}), 0},
      {"full gives way", {{8, 0}, {3, 8}}, run(3, 8), 3},
      {"one push beyond the size", {{2, 0}, {11, 8}}, run(5, 8), 5},
      {"pop more than held", {{3, 10}, {2, 10}}, run(0, 5), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zv::capture::Ring ring(8);
    std::vector<int> popped;
    int next = 0;
    for (const Step& step : row.steps) {
      if (step.push >= 0) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < step.push; ++i) bytes.push_back(static_cast<uint8_t>(next++));
        ring.Push(bytes.data(), bytes.size());
      } else {
        ring.Push(nullptr, static_cast<size_t>(-step.push));
      }
      std::vector<uint8_t> out(step.pop);
      out.resize(ring.Pop(out.data(), out.size()));
      popped.insert(popped.end(), out.begin(), out.end());
    }
    EXPECT_EQ(row.popped, popped);
    EXPECT_EQ(row.dropped, ring.Dropped());
    EXPECT_EQ(0u, ring.Size());
  }
}

TEST_F(WaveIn, ResetHandsTheBlockBackAtOnceAndCloseEndsEverything) {
  if (!StartWithObserver()) GTEST_SKIP() << "a second capture stream starves on PipeWire";
  CaptureProbe probe;
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  probe.Run();
  ASSERT_EQ(2, server->SourceOutputCount());

  server->Write(Fill(320, 0x55));
  ASSERT_TRUE(PumpUntil([&] { return observer->Count(0x55) == 320; }));
  ASSERT_TRUE(probe.notices.empty());

  ASSERT_EQ(MMSYSERR_NOERROR, probe.Reset());
  probe.PostMarker();
  ASSERT_TRUE(PumpUntil([&] { return !probe.log.empty() && probe.log.back() == kMarker; }));
  ASSERT_EQ((std::vector<UINT>{MM_WIM_DATA, kMarker}), probe.log) << "the notice must be queued before reset returns";
  const Notice& n = probe.notices[0];
  EXPECT_EQ(reinterpret_cast<LPARAM>(&probe.Header()), n.header);
  EXPECT_EQ(kDone, n.flags);
  EXPECT_GT(n.bytes, 0u);
  EXPECT_LE(n.bytes, 320u);
  EXPECT_EQ(n.bytes, probe.Count(0x55)) << "the partial block holds the sound so far";

  ASSERT_EQ(MMSYSERR_NOERROR, probe.Unprepare());
  EXPECT_NE(kDone, probe.Header().dwFlags);
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Close());
  EXPECT_EQ(1, server->SourceOutputCount());

  // Sound after close reaches the observer but posts nothing to us.
  server->Write(Fill(1024, 0x66));
  ASSERT_TRUE(PumpUntil([&] { return observer->Count(0x66) == 1024; }));
  probe.PostMarker();
  ASSERT_TRUE(PumpUntil([&] { return probe.log.size() == 3; }));
  EXPECT_EQ(kMarker, probe.log.back());

  ASSERT_EQ(MMSYSERR_NOERROR, observer->Reset());
  for (size_t i = 0; i < kObserverBlocks; ++i) ASSERT_EQ(MMSYSERR_NOERROR, observer->Unprepare(i));
  ASSERT_EQ(MMSYSERR_NOERROR, observer->Close());
  EXPECT_EQ(0, server->SourceOutputCount());
}

TEST_F(WaveIn, ServerGoingAwayHandsTheBlockBackOnceAndTheDeviceGoesOnWithTheNextServer) {
  Start();
  CaptureProbe probe;
  probe.requeue = true;  // as the program does
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  probe.Run();
  server->Write(Fill(300, 0x77));
  server->Stop();

  ASSERT_TRUE(PumpUntil([&] { return probe.notices.size() == 1; }));
  const Notice& n = probe.notices[0];
  // Only the new stream's own silence, if our bytes had not come yet, is
  // marked unheard.
  EXPECT_EQ(kDone, n.flags & ~WHDR_ZV_UNHEARD);
  if (n.flags & WHDR_ZV_UNHEARD) {
    EXPECT_EQ(probe.Count(0x77), 0u);
  }
  // PipeWire's source plays its own silence until our bytes arrive.
  const size_t silence = WriterPaced() ? 0 : probe.Count(0x80);
  EXPECT_LE(n.bytes, 300u + silence);
  EXPECT_EQ(n.bytes, probe.Count(0x77) + silence);
  EXPECT_EQ(0, probe.requeueFailures) << "the block must wait for the next connection";

  // A server answers again: the same device captures from it, no call needed.
  Start();
  ASSERT_TRUE(PumpUntil(Connected));
  ASSERT_TRUE(PumpUntil([&] { return server->SourceOutputCount() == 1; }));
  server->Write(Fill(1024, 0x55));
  // PipeWire's source plays its own silence until the bytes come, and a
  // large fragment may bring several blocks at once.
  ASSERT_TRUE(PumpUntil([&] { return probe.Count(0x55) == 1024; })) << probe.Count(0x55);
  for (size_t i = 1; i < probe.notices.size(); ++i) EXPECT_EQ(1024u, probe.notices[i].bytes) << i;

  EXPECT_EQ(MMSYSERR_NOERROR, probe.Reset());
  EXPECT_EQ(MMSYSERR_NOERROR, probe.Unprepare());
  EXPECT_EQ(MMSYSERR_NOERROR, probe.Close());
  ASSERT_TRUE(PumpUntil([&] { return server->SourceOutputCount() == 0; }));
}

// The recording streams the server shows, by index.
std::vector<uint32_t> StreamIndexes(const PulseServer& server) {
  std::istringstream in(server.Pactl("list short source-outputs"));
  std::vector<uint32_t> indexes;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint32_t index = 0;
    if (fields >> index) indexes.push_back(index);
  }
  return indexes;
}

// A stream the server ends is told once in the log, with the server's own
// reason, and the device goes on with a new stream on the same source. The
// server kills ours at a client's asking (PulseAudio as when its source
// goes; PipeWire destroys the node and says nothing more of it). A stream
// refused at its opening goes the same way but cannot be brought about at
// will: the source would have to vanish between the choice and the
// server's answer.
TEST_F(WaveIn, AStreamTheServerEndsIsToldWithItsReasonAndOpenedAnew) {
  LogCapture log("zv.pulse=true");
  Start();
  CaptureProbe probe;
  probe.requeue = true;
  ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
  probe.Run();
  server->Write(Fill(2048, 0x31));
  ASSERT_TRUE(PumpUntil([&] { return probe.Count(0x31) >= 1024; }));
  const std::vector<uint32_t> before = StreamIndexes(*server);
  ASSERT_EQ(1u, before.size());
  {
    zv::pulse::Lock lock;
    pa_operation* op = pa_context_kill_source_output(zv::pulse::Core::Get().Context(), before[0], nullptr, nullptr);
    ASSERT_NE(nullptr, op);
    pa_operation_unref(op);
  }
  const std::string said = std::string("zv.pulse: capture: the server ended the stream on \"mic\": ") +
                           (server->IsPipeWire() ? "unconnected" : "Entity killed");
  EXPECT_TRUE(PumpUntil([&] { return !log.With({said}).empty(); })) << log.All();
  // One new stream, on the microphone.
  ASSERT_TRUE(PumpUntil([&] {
    const std::vector<uint32_t> now = StreamIndexes(*server);
    return now.size() == 1 && now != before;
  })) << server->Pactl("list short source-outputs");
  EXPECT_EQ(std::vector<std::string>{server->IndexOf("sources", "mic")}, server->RecordedSources());
  server->Write(Fill(2048, 0x32));
  EXPECT_TRUE(PumpUntil([&] { return probe.Count(0x32) >= 1024; })) << probe.Count(0x32);
  EXPECT_EQ(1u, log.With({"zv.pulse: capture: the server"}).size()) << log.All();
}

}  // namespace
}  // namespace zvtest
