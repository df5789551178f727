// SPDX-License-Identifier: GPL-3.0-or-later
// A capture that goes silent under a running device: the ways a user meets
// it, on the private server of either kind. Each is noticed once, in the
// log, with what the server shows of the stream; a stream the server has
// cut off from its source is opened anew, a source that is quiet or
// suspended is waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/CaptureProbe.h"
#include "support/Connection.h"
#include "support/LogCapture.h"
#include "support/PulseServer.h"
#include "support/Wait.h"

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Feeds the microphone at its own pace until told to stop; quiet stops the
// sound without closing the FIFO.
class Feeder {
 public:
  explicit Feeder(PulseServer& server) : server_(server), thread_([this](std::stop_token stop) { Run(stop); }) {}
  std::atomic<uint8_t> value{0x41};
  std::atomic<bool> quiet{false};

 private:
  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      server_.WritePaced(std::vector<uint8_t>(400, value.load()), 8000, 80);
    }
  }
  PulseServer& server_;
  std::jthread thread_;  // last: stopped and joined first
};

// The links from the microphone's ports, by id ("  52   |->   47 capture:input_MONO").
std::vector<std::string> MicLinks() {
  std::istringstream in(RunCapture({"pw-link", "-l", "-I"}));
  std::vector<std::string> ids;
  bool fromMic = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("|->") != std::string::npos) {
      if (fromMic) {
        std::istringstream fields(line);
        std::string id;
        fields >> id;
        ids.push_back(id);
      }
      continue;
    }
    if (line.find("|<-") == std::string::npos) fromMic = line.find(" mic:") != std::string::npos;
  }
  return ids;
}

struct Way {
  const char* name;
  PulseServer::Kind only;  // FromEnvironment: on either server
  std::function<void(PulseServer&, Feeder&)> stall;
  std::function<void(PulseServer&, Feeder&)> unstall;  // null: nothing to undo
  const char* decision;  // the log line's last words
  bool heals;            // false: nothing the program does brings the sound back
  const char* elsewhere;  // why the other server has no such stall
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

// The recording streams the server shows, by index.
std::vector<std::string> StreamIndexes(const PulseServer& server) {
  std::istringstream in(server.Pactl("list short source-outputs"));
  std::vector<std::string> indexes;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index;
    if (fields >> index) indexes.push_back(index);
  }
  return indexes;
}

// Waits until the server has shown count streams of ours after the first
// one; the seconds between one stream and the next.
std::vector<double> Renewals(const PulseServer& server, size_t count, int timeoutMs) {
  std::vector<std::string> seen = StreamIndexes(server);
  std::vector<double> gaps;
  auto last = Clock::now();
  PumpUntil(
      [&] {
        for (const std::string& index : StreamIndexes(server)) {
          if (std::find(seen.begin(), seen.end(), index) != seen.end()) continue;
          seen.push_back(index);
          gaps.push_back(std::chrono::duration<double>(Clock::now() - last).count());
          last = Clock::now();
        }
        return gaps.size() >= count;
      },
      timeoutMs);
  return gaps;
}

const Way kWays[] = {
    // A desktop update restarts the session manager under the program.
    {"WirePlumberRestarted", PulseServer::Kind::PipeWire,
     [](PulseServer& s, Feeder&) { s.RestartProcess("wireplumber"); }, nullptr, "opening the stream anew", false,
     "PipeWire only: the other server has no session manager"},
    {"TheStreamsLinkDestroyed", PulseServer::Kind::PipeWire,
     [](PulseServer&, Feeder&) {
       const std::vector<std::string> links = MicLinks();
       ASSERT_FALSE(links.empty()) << RunCapture({"pw-link", "-l", "-I"});
       for (const std::string& id : links) RunCapture({"pw-link", "-d", id});
     },
     nullptr, "opening the stream anew", true, "PipeWire only: the other server has no links"},
    // PipeWire's pipe source plays its own silence while nobody writes.
    {"TheMicrophoneQuiet", PulseServer::Kind::PulseAudio, [](PulseServer&, Feeder& f) { f.quiet = true; },
     [](PulseServer&, Feeder& f) { f.quiet = false; }, "waiting for the source", true,
     "PulseAudio only: PipeWire's pipe source plays silence of its own"},
    {"TheMicrophoneSuspended", PulseServer::Kind::PulseAudio,
     [](PulseServer& s, Feeder&) { s.Pactl("suspend-source mic 1"); },
     [](PulseServer& s, Feeder&) { s.Pactl("suspend-source mic 0"); }, "waiting for the source", true,
     "PulseAudio only: PipeWire does not suspend a source that is recorded from"},
};

class CaptureStall : public ::testing::TestWithParam<Way> {};

TEST_P(CaptureStall, IsToldOnceAndTheStreamOpenedAnewWhereTheServerCutItOff) {
  const Way& way = GetParam();
  if (way.only != PulseServer::Kind::FromEnvironment && way.only != PulseServer::EnvironmentKind())
    GTEST_SKIP() << way.elsewhere;
  LogCapture log("zv.pulse=true");
  auto server = std::make_unique<PulseServer>();
  {
    CaptureProbe probe;
    probe.requeue = true;
    ASSERT_EQ(MMSYSERR_NOERROR, probe.Open());
    probe.Run();
    Feeder feeder(*server);
    ASSERT_TRUE(PumpUntil([&] { return probe.Count(0x41) >= 2048; })) << "no sound before";
    const auto stalledAt = Clock::now();
    way.stall(*server, feeder);
    if (HasFatalFailure()) return;
    const std::vector<std::string> stalled{"zv.pulse: capture stalled"};
    ASSERT_TRUE(PumpUntil([&] { return !log.With(stalled).empty(); }, 20000)) << log.All();
    EXPECT_NE(std::string::npos, log.With(stalled).front().find(way.decision)) << log.All();
    feeder.value = 0x42;
    if (way.unstall) way.unstall(*server, feeder);
    if (!way.heals) {
      // WirePlumber never links the microphone again, whatever stream asks
      // for it: the program keeps asking, ever less often, and keeps one
      // stream.
      const std::vector<double> gaps = Renewals(*server, 3, 40000);
      std::printf("%s: streams opened anew %zu, seconds apart:", way.name, gaps.size());
      for (double g : gaps) std::printf(" %.1f", g);
      std::printf("; sound %s\n", probe.Count(0x42) > 0 ? "back" : "still gone");
      ASSERT_EQ(3u, gaps.size()) << log.All();
      EXPECT_GE(gaps[1], 2.5);
      EXPECT_GE(gaps[2], gaps[1] * 1.5) << "no back-off";
      EXPECT_EQ(1u, log.With(stalled).size()) << log.All();
      EXPECT_EQ(1, server->SourceOutputCount());
    } else {
      // Bounded by the longest wait between two new streams and then some.
      const bool healed = PumpUntil([&] { return probe.Count(0x42) >= 1024; }, 45000);
      const double seconds = std::chrono::duration<double>(Clock::now() - stalledAt).count();
      std::printf("%s: sound %s after %.1f s\n", way.name, healed ? "back" : "still gone", seconds);
      for (const std::string& line : log.With({"zv.pulse: capture"})) std::printf("  %s\n", line.c_str());
      ASSERT_TRUE(healed) << log.All();
      EXPECT_TRUE(PumpUntil([&] { return !log.With({"zv.pulse: capture: sound back"}).empty(); }, 5000))
          << log.All();
      EXPECT_EQ(1u, log.With(stalled).size()) << log.All();
      // The blocks went on across it: none came back short or was refused.
      EXPECT_EQ(0, probe.requeueFailures);
      for (size_t i = 0; i < probe.notices.size(); ++i) EXPECT_EQ(1024u, probe.notices[i].bytes) << i;
      // A stream kept open that heals is not opened anew.
      if (std::string(way.decision) == "waiting for the source") {
        EXPECT_EQ(1, server->SourceOutputCount());
      }
    }
  }
  server.reset();
  ASSERT_TRUE(PumpUntil(Disconnected));
}

INSTANTIATE_TEST_SUITE_P(Ways, CaptureStall, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zvtest
