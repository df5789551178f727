// SPDX-License-Identifier: GPL-3.0-or-later
// The sound-server fixture itself, on whichever server ZV_TEST_SERVER
// names: the devices the other tests rely on, exact bytes from the FIFO to
// a recording client, and the helpers that break the server on purpose;
// and how the tests read what pactl prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/Pactl.h"
#include "support/PulseServer.h"
#include "support/Wait.h"

extern char** environ;

namespace zvtest {
namespace {

bool Answers() {
  int st = -1;
  RunCapture({"timeout", "5", "pactl", "info"}, &st);
  return st == 0;
}

// Every process the fixture started has ended and been reaped.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "NAME\tDRIVER\tFORMAT..." lines of `pactl list short sources`, by name.
std::string SourceFormat(const PulseServer& server, const std::string& name) {
  std::string out = server.Pactl("list short sources");
  size_t at = out.find("\t" + name + "\t");
  if (at == std::string::npos) return {};
  size_t eol = out.find('\n', at);
  return out.substr(at + 1, eol - at - 1);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> p(n);
  uint32_t x = 12345;
  for (auto& b : p) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return p;
}

// A recording client of our own, ended by its pid.
struct Recorder {
  pid_t pid = -1;
  Recorder() {
    const char* argv[] = {"parec", "-d", "mic", "--raw", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  // True when it ended by itself within the bound.
  bool Ended(int seconds) {
    if (!PollUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, seconds * 1000)) return false;
    pid = -1;
    return true;
  }
  ~Recorder() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The volumes as both servers' pactl prints them; a reply without any
// (an error, nothing at all) reads as no channel.
TEST(Pactl, ReadsEveryChannelOfAVolumeReply) {
  struct Row {
    const char* reply;
    std::vector<ChannelVolume> channels;
  };
  const std::vector<Row> rows{
      {"Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 32768 /  50% / -18.06 dB\n"
       "        balance -0.50\n",
       {{"front-left", 65536}, {"front-right", 32768}}},
      {"Volume: mono: 13107 /  20% / -41.94 dB\n", {{"mono", 13107}}},
      {"Volume: front-left: 0 /   0% / -inf dB,   front-right: 98304 / 150% / 10.57 dB\n",
       {{"front-left", 0}, {"front-right", 98304}}},
      {"Failed to get sink volume: No such entity\n", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const std::vector<ChannelVolume> got = ParseChannelVolumes(row.reply);
    ASSERT_EQ(got.size(), row.channels.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].channel, row.channels[i].channel);
      EXPECT_EQ(got[i].raw, row.channels[i].raw);
    }
  }
}

TEST(TestServer, HasTheDevicesTheTestsExpect) {
  struct Row {
    const char* name;
    PulseServer::Options options;
    bool mic;
    const char* defaultSource;
  };
  const Row rows[] = {
      {"microphone as the default", {true, true}, true, "mic"},
      {"microphone, monitor as the default", {true, false}, true, "speakers.monitor"},
      {"no microphone", {false, false}, false, "speakers.monitor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PulseServer server(row.options);
    EXPECT_EQ(server.ServerKind(), PulseServer::EnvironmentKind());
    EXPECT_EQ(Trim(server.Pactl("get-default-sink")), "speakers");
    EXPECT_EQ(Trim(server.Pactl("get-default-source")), row.defaultSource);
    EXPECT_NE(server.Pactl("get-sink-volume speakers").find("front-right"), std::string::npos);
    std::string mic = SourceFormat(server, "mic");
    if (row.mic) {
      EXPECT_NE(mic.find("u8 1ch 8000Hz"), std::string::npos) << mic;
    } else {
      EXPECT_EQ(mic, "");
    }
    EXPECT_EQ(server.SourceOutputCount(), 0);
  }
}

// Nothing between the FIFO and a client changes a byte: on PipeWire the
// graph must run at the microphone's rate.
TEST(TestServer, RecordingClientGetsTheBytesWrittenExactly) {
  PulseServer server;
  const std::vector<uint8_t> sound = Pattern(16000);
  auto recording = std::async(std::launch::async, [] {
    return RunCapture({"timeout", "4", "parec", "-d", "mic", "--raw", "--format=u8", "--rate=8000",
                       "--channels=1", "--latency-msec=20"});
  });
  PollUntil([&] { return server.SourceOutputCount() != 0; }, 5000, 10);
  ASSERT_EQ(server.SourceOutputCount(), 1);
  // PipeWire's source reads on its own clock and plays silence whenever the
  // FIFO runs dry: a head start keeps a late wake-up of ours from doing so.
  const long lead = server.IsPipeWire() ? 2048 : 0;
  server.Write({sound.begin(), sound.begin() + lead});
  server.WritePaced({sound.begin() + lead, sound.end()});
  std::string got = recording.get();
  // The middle: the ends may meet the start and stop of the recording.
  const std::string middle(sound.begin() + 2000, sound.end() - 2000);
  EXPECT_NE(got.find(middle), std::string::npos) << got.size() << " bytes recorded";
}

TEST(TestServer, KilledServerStartsAgainOnTheSameSocket) {
  PulseServer server;
  const std::string address = server.ServerString();
  server.Kill();
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(NoChildLeft());
  EXPECT_FALSE(Answers());
  server.Start();  // over the FIFO and socket the killed one left
  EXPECT_TRUE(Answers());
  EXPECT_EQ(server.ServerString(), address);
  EXPECT_EQ(Trim(server.Pactl("get-default-source")), "mic");
  EXPECT_EQ(server.Write(std::vector<uint8_t>(100, 128)), 100u);
  server.Restart();
  EXPECT_TRUE(Answers());
  server.Stop();
  EXPECT_TRUE(NoChildLeft());
  EXPECT_FALSE(Answers());
}

TEST(TestServer, PausedServerAnswersNothingUntilResumed) {
  PulseServer server;
  server.Pause();
  int st = -1;
  RunCapture({"timeout", "2", "pactl", "info"}, &st);
  EXPECT_NE(st, 0);
  // Nothing reads the FIFO now: a writer gives up instead of hanging.
  EXPECT_LT(server.Write(std::vector<uint8_t>(256 * 1024, 128)), 256u * 1024);
  server.Resume();
  EXPECT_TRUE(Answers());
}

TEST(TestServer, DroppedClientIsDisconnected) {
  PulseServer server;
  Recorder recorder;
  ASSERT_GT(recorder.pid, 0);
  PollUntil([&] { return server.SourceOutputCount() != 0; }, 5000, 10);
  ASSERT_EQ(server.SourceOutputCount(), 1);
  EXPECT_EQ(server.DropClients(12345678), 0) << "no such process";
  EXPECT_EQ(server.DropClients(recorder.pid), 1);
  EXPECT_TRUE(recorder.Ended(10)) << "parec still connected";
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace zvtest
