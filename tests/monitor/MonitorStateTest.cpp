// SPDX-License-Identifier: GPL-3.0-or-later
// The program itself, run as a user runs it, and the state it keeps while
// the speakers are lowered: closed while the server is stalled, two
// instances on one sink ending in either order or killed, three closed in
// every order, one killed and one closed while the third hears loud sound,
// a start after a kill while loud, an owner killed but not reaped, a state
// folder that holds anything, and the server made anew while loud. Effects
// are read with pactl, from the files, and by a watch of the sink's volume
// that sees even a moment's blast.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProgramRun.h"
#include "support/PulseServer.h"
#include "support/TempDir.h"
#include "support/VolumeWatch.h"
#include "support/Wait.h"

using namespace zvtest;

namespace {

constexpr int kLoudPeak = 100;  // level 78, above the default threshold of 50
constexpr uint32_t kFull = 65536;
constexpr uint32_t kReduced = 13107;  // the default 80 % off full volume

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The microphone, fed at real time from a thread of its own at the peak asked.
struct Feed {
  std::atomic<int> peak{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> held{false};
  std::atomic<bool> ahead{false};
  std::mutex writing;
  std::jthread writer;
  explicit Feed(PulseServer& server)
      : writer([this, &server] {
          while (!stop) {
            std::unique_lock lock(writing);
            if (held) {
              lock.unlock();
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (ahead.exchange(false)) {
              server.WritePacedAhead(std::vector<uint8_t>(2048, static_cast<uint8_t>(128 + peak)));
            } else {
              server.WritePaced(std::vector<uint8_t>(160, static_cast<uint8_t>(128 + peak)));
            }
          }
        }) {}
  ~Feed() { stop = true; }
  // No more writes while the server is made anew (its FIFO goes with it);
  // returns once none is under way.
  void Hold() {
    held = true;
    std::lock_guard lock(writing);
  }
  // Writes again, a little ahead: a gap would reach the program as a quiet
  // block (PipeWire's pipe source plays silence when it runs dry).
  void Go() {
    ahead = true;
    held = false;
  }
};

// Field n (from 0) of a tab-separated line of the state file.
std::string Field(const std::string& line, size_t n) {
  std::istringstream cols(line);
  std::string col;
  for (size_t i = 0; std::getline(cols, col, '\t'); ++i)
    if (i == n) return col;
  return {};
}

// This server's lines of the state file that still have something to give
// back: a line whose fifth field is "2" was given back, and is only kept a
// while for the session manager's memory.
std::vector<std::string> Entries(const std::string& stateHome, const PulseServer& server) {
  std::vector<std::string> mine;
  std::istringstream in(ReadAll(stateHome + "/zvukolov/reductions"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(server.ServerString() + "\t") && Field(line, 4) != "2") mine.push_back(line);
  return mine;
}

// The reductions in force, by process.
int InForce(const std::string& stateHome, const PulseServer& server, pid_t pid = 0) {
  int n = 0;
  for (const std::string& line : Entries(stateHome, server))
    n += Field(line, 4) == "1" && (pid == 0 || Field(line, 2) == std::to_string(pid));
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string StateHome() { return qEnvironmentVariable("XDG_STATE_HOME").toStdString(); }

// A session ending while the server hangs: the close cannot give the
// volume back, so the next start must.
TEST(MonitorState, ClosedWhileTheServerIsStalledIsMendedByTheNextStart) {
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  {
    Program first(state);
    ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull && server.SourceOutputCount() >= 1; }, 10000));
    feed.peak = kLoudPeak;
    ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced; }, 10000)) << server.SinkVolume();
    server.Pause();
    EXPECT_TRUE(first.End(SIGTERM)) << "the close waited on the stalled server";
    feed.peak = 0;
    server.Resume();
    // Its decisions, told as the rules asked.
    for (const char* said : {"zv.mixer: mixer opened on speakers", "zv.reduction: reduction of speakers begun: "})
      EXPECT_NE(first.Stderr().find(said), std::string::npos) << said << "\n" << first.Stderr();
  }
  EXPECT_FALSE(Entries(state, server).empty() && server.SinkVolume() != kFull)
      << "the volume is left lowered and nothing remembers it";
  // The next start gives it back and forgets it. Sound from before the
  // stall may still sit in the microphone's pipe and lower it once more
  // for a while: that is given back after the hold like any other.
  Program next(state);
  EXPECT_TRUE(PollUntil([&] {
    return server.SinkChannels() == std::vector<uint32_t>{kFull, kFull} && Entries(state, server).empty();
  }, 20000)) << "left at " << server.SinkVolume() << " with " << Entries(state, server).size() << " entries\n"
             << next.Stderr();
  EXPECT_TRUE(next.End(SIGTERM));
  EXPECT_NE(next.Stderr().find("zv.reduction: state file: lowered sinks left on " + server.ServerString() + ": 1"),
            std::string::npos)
      << next.Stderr();
  EXPECT_EQ(server.SinkChannels(), (std::vector<uint32_t>{kFull, kFull})) << next.Stderr();
  EXPECT_TRUE(Entries(state, server).empty()) << next.Stderr();
}

// Two instances lowering one sink (started twice): whichever ends last
// gives back the volume from before the first, exactly, also when either is
// killed meanwhile.
TEST(MonitorState, TwoInstancesOnOneSinkGiveBackTheFirstVolume) {
  struct Case {
    const char* what;
    bool firstIsOlder;  // the instance started first ends first
    int firstEndsBy;    // SIGTERM: a close; SIGKILL: a kill
  };
  const std::vector<Case> cases = {
      {"the older closes first", true, SIGTERM},
      {"the newer closes first", false, SIGTERM},
      {"the older is killed, the newer closes", true, SIGKILL},
      {"the newer is killed, the older closes", false, SIGKILL},
  };
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  const int runs = server.IsPipeWire() ? 5 : 2;
  for (int run = 0; run < runs; ++run) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run + 1));
      feed.peak = 0;
      ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
      Program older(state);
      ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000));
      Program newer(state);
      ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 2; }, 10000));
      feed.peak = kLoudPeak;
      ASSERT_TRUE(PollUntil([&] { return Entries(state, server).size() == 2 && server.SinkVolume() < kFull; }, 10000))
          << "not both lowered: " << Entries(state, server).size() << " entries, volume " << server.SinkVolume();
      Program& first = c.firstIsOlder ? older : newer;
      Program& second = c.firstIsOlder ? newer : older;
      ASSERT_TRUE(first.End(c.firstEndsBy));
      ASSERT_TRUE(second.End(SIGTERM));
      EXPECT_EQ(server.SinkChannels(), (std::vector<uint32_t>{kFull, kFull}));
      EXPECT_TRUE(Entries(state, server).empty()) << Entries(state, server).size() << " entries left";
      // Whatever went wrong, the next case starts from full volume.
      feed.peak = 0;
      server.SetSinkVolume(kFull);
      QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
    }
  }
}

// How three instances came to lower the speakers. They hear the same
// microphone, so those started together begin their reductions at the same
// moment, each reading the volume as it was before the other's; one started
// while the speakers are lowered begins from the lowered volume.
struct Begin {
  const char* what;
  // Instances (0 = A) started at once. The microphone turns loud once the
  // first wave records (or is loud from the start); each later wave starts
  // once every one before has lowered the speakers.
  std::vector<std::vector<int>> waves;
  bool loudAtStart = false;
};
const Begin kTogether{"all three at the same moment", {{0, 1, 2}}};
// Started together into loud sound, two begin on their first blocks.
const Begin kTwoOverOne{"A first, then B and C at the same moment", {{0}, {1, 2}}};
const Begin kOneOverTwo{"B and C at the same moment, then A", {{1, 2}, {0}}, true};

// Three instances on the speakers, each with the speakers lowered.
struct Three {
  PulseServer& server;
  const std::string state;
  std::array<std::unique_ptr<Program>, 3> programs;

  Three(PulseServer& s, Feed& feed) : server(s), state(StateHome()) { feed.peak = 0; }
  // False (and a failure) when they did not all lower it.
  bool Lower(Feed& feed, const Begin& begin) {
    if (!PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) {
      ADD_FAILURE() << "not at full volume to begin with: " << server.SinkVolume();
      return false;
    }
    int started = 0;
    if (begin.loudAtStart) feed.peak = kLoudPeak;
    for (const auto& wave : begin.waves) {
      for (int i : wave) programs[static_cast<size_t>(i)] = std::make_unique<Program>(state);
      started += static_cast<int>(wave.size());
      if (!PollUntil([&] { return server.SourceOutputCount() >= started; }, 10000)) {
        ADD_FAILURE() << "no capture by " << started << " instances";
        return false;
      }
      feed.peak = kLoudPeak;
      if (!AllLowered(started)) {
        ADD_FAILURE() << "not all lowered: " << InForce(state, server) << " in force, volume " << server.SinkVolume()
                      << "\n" << Joined(Entries(state, server)) << Told();
        return false;
      }
    }
    return true;
  }
  ~Three() {
    // Whatever went wrong, the next case starts from full volume.
    for (auto& p : programs) p.reset();
    server.SetSinkVolume(kFull);
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
  Program& operator[](int i) { return *programs[static_cast<size_t>(i)]; }
  static std::string Name(int i) { return std::string(1, static_cast<char>('A' + i)); }
  // n reductions in force, and the speakers at what one of them wrote.
  bool AllLowered(int n) {
    return PollUntil([&] {
      if (InForce(state, server) != n) return false;
      const uint32_t now = server.SinkVolume();
      for (const std::string& line : Entries(state, server))
        if (Field(line, 6).starts_with(std::to_string(now) + ",")) return true;
      return false;
    }, 10000);
  }
  std::string Told() const {
    std::string out;
    for (size_t i = 0; i < programs.size(); ++i)
      if (programs[i]) out += "--- " + Name(static_cast<int>(i)) + ":\n" + programs[i]->Stderr();
    return out;
  }
};

// Every order of closing, each run several times: which instance reads
// whose lowered volume as its own differs from run to run.
void CloseInEveryOrder(const std::vector<Begin>& begins) {
  const std::vector<std::array<int, 3>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  PulseServer server;
  Feed feed(server);
  const int runs = server.IsPipeWire() ? 7 : 4;
  for (int run = 0; run < runs; ++run) {
    for (const Begin& begin : begins) {
      for (const auto& order : orders) {
        SCOPED_TRACE(std::string(begin.what) + "; closed " + Three::Name(order[0]) + ", " + Three::Name(order[1]) +
                     ", " + Three::Name(order[2]) + "; run " + std::to_string(run + 1));
        Three three(server, feed);
        if (!three.Lower(feed, begin)) continue;
        for (int i : order) {
          ASSERT_TRUE(three[i].End(SIGTERM)) << Three::Name(i) << " hangs";
        }
        EXPECT_EQ(server.SinkChannels(), (std::vector<uint32_t>{kFull, kFull})) << three.Told();
        EXPECT_TRUE(Entries(three.state, server).empty())
            << "left to give back:\n" << Joined(Entries(three.state, server)) << three.Told();
      }
    }
  }
}

// Three instances lowering one sink: however they began and in whatever
// order they are closed, the last gives back the volume from before the
// first, exactly, and nothing is left to give back.
TEST(MonitorState, ThreeInstancesStartedTogetherGiveBackTheFirstVolume) {
  CloseInEveryOrder({kTogether, kOneOverTwo});
}
TEST(MonitorState, TwoInstancesStartedOverAThirdGiveBackTheFirstVolume) { CloseInEveryOrder({kTwoOverOne}); }

// Every sample of the watch from `from` to `to` below full volume.
void ExpectNeverFull(const VolumeWatch& watch, VolumeWatch::Clock::time_point from, VolumeWatch::Clock::time_point to,
                     const std::string& told) {
  const auto seen = watch.Between(from, to);
  const bool full = std::any_of(seen.begin(), seen.end(), [](const VolumeWatch::Sample& s) {
    return !s.channels.empty() && s.Highest() >= kFull;
  });
  EXPECT_FALSE(full) << "the speakers went back to full while the microphone was loud:\n"
                     << VolumeWatch::Describe(seen, from) << told;
}

// The instances by when they lowered the speakers, read from the state
// file: each lowers what it found, so the one that lowered first wrote the
// highest volume. Those that began at the same moment wrote the same.
std::array<int, 3> ByLowering(Three& three) {
  std::array<std::pair<uint32_t, int>, 3> written{};
  for (int i = 0; i < 3; ++i) {
    written[static_cast<size_t>(i)] = {0, i};
    for (const std::string& line : Entries(three.state, three.server))
      if (Field(line, 2) == std::to_string(three[i].Pid()))
        written[static_cast<size_t>(i)].first = static_cast<uint32_t>(std::stoul(Field(line, 6)));
  }
  std::stable_sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return {written[0].second, written[1].second, written[2].second};
}

// Each way of beginning, with the last to lower killed and the first
// closed, and the other way round.
std::vector<std::pair<Begin, bool>> Rows(const std::vector<Begin>& begins) {
  std::vector<std::pair<Begin, bool>> rows;
  for (const Begin& b : begins)
    for (bool lastKilled : {true, false}) rows.emplace_back(b, lastKilled);
  return rows;
}

// One killed, one closed, the third still hearing a loud microphone: it
// holds the speakers lowered, so neither the close nor anything else gives
// them back meanwhile, not even for a moment. Its own give-back comes with
// the quiet, exact. Which one is killed and which closed, by when each
// lowered the speakers, is the row of the table.
void KillAndClose(const std::vector<Begin>& begins) {
  PulseServer server;
  Feed feed(server);
  const int runs = server.IsPipeWire() ? 7 : 5;
  for (int run = 0; run < runs; ++run) {
    for (const auto& [begin, lastKilled] : Rows(begins)) {
      SCOPED_TRACE(std::string(begin.what) + "; run " + std::to_string(run + 1));
      Three three(server, feed);
      if (!three.Lower(feed, begin)) continue;
      const std::array<int, 3> order = ByLowering(three);
      // The last to lower killed and the first closed, or the first killed
      // and the last closed; the one between keeps hearing loud sound.
      const int killed = lastKilled ? order[2] : order[0];
      const int closed = lastKilled ? order[0] : order[2];
      const int third = order[1];
      SCOPED_TRACE(Three::Name(killed) + " killed, " + Three::Name(closed) + " closed, " + Three::Name(third) +
                   " loud; the file:\n" + Joined(Entries(three.state, server)));
      VolumeWatch watch;
      ASSERT_TRUE(watch.Start());
      const auto from = VolumeWatch::Clock::now();
      three[killed].Signal(SIGKILL);
      ASSERT_TRUE(three[killed].Ended());
      ASSERT_TRUE(three[closed].End(SIGTERM)) << Three::Name(closed) << " hangs";
      // Whatever the closed one wrote on its way out is on the server by now.
      ASSERT_TRUE(watch.Sync());
      const auto quiet = VolumeWatch::Clock::now();
      feed.peak = 0;
      EXPECT_TRUE(PollUntil([&] {
        return server.SinkChannels() == std::vector<uint32_t>{kFull, kFull} && Entries(three.state, server).empty();
      }, 10000)) << Three::Name(third) << " left it at " << server.SinkVolume() << "\n"
                 << Joined(Entries(three.state, server)) << three.Told();
      ExpectNeverFull(watch, from, quiet, three.Told());
      ASSERT_TRUE(three[third].End(SIGTERM));
      EXPECT_EQ(server.SinkChannels(), (std::vector<uint32_t>{kFull, kFull}));
      EXPECT_TRUE(Entries(three.state, server).empty()) << Joined(Entries(three.state, server));
    }
  }
}

TEST(MonitorState, AKillAndACloseAmongThreeStartedTogetherLeaveTheSpeakersLowered) {
  KillAndClose({kTogether, kOneOverTwo});
}
TEST(MonitorState, AKillAndACloseAmongTwoStartedOverAThirdLeaveTheSpeakersLowered) { KillAndClose({kTwoOverOne}); }

// Killed with the speakers lowered while the microphone stays loud: the
// next start takes the reduction over without letting them blast at full
// volume in between, and gives back the volume from before the kill when
// the microphone goes quiet.
TEST(MonitorState, AStartAfterAKillWhileLoudKeepsTheSpeakersLowered) {
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  const int runs = server.IsPipeWire() ? 4 : 3;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    feed.peak = 0;
    ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
    Program killed(state);
    ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000));
    feed.peak = kLoudPeak;
    ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced && InForce(state, server) == 1; }, 10000))
        << server.SinkVolume();
    VolumeWatch watch;
    ASSERT_TRUE(watch.Start());
    const auto from = VolumeWatch::Clock::now();
    killed.Signal(SIGKILL);
    ASSERT_TRUE(killed.Ended());
    Program next(state);
    // Its own reduction begun, whatever it made of the one left behind.
    ASSERT_TRUE(PollUntil([&] { return InForce(state, server, next.Pid()) == 1; }, 10000))
        << "no reduction of its own: " << server.SinkVolume() << "\n" << Joined(Entries(state, server)) << next.Stderr();
    ASSERT_TRUE(watch.Sync());
    const auto quiet = VolumeWatch::Clock::now();
    feed.peak = 0;
    EXPECT_TRUE(PollUntil([&] {
      return server.SinkChannels() == std::vector<uint32_t>{kFull, kFull} && Entries(state, server).empty();
    }, 10000)) << "left at " << server.SinkVolume() << "\n" << Joined(Entries(state, server)) << next.Stderr();
    ExpectNeverFull(watch, from, quiet, next.Stderr());
    ASSERT_TRUE(next.End(SIGTERM));
    EXPECT_EQ(server.SinkChannels(), (std::vector<uint32_t>{kFull, kFull})) << next.Stderr();
    EXPECT_TRUE(Entries(state, server).empty()) << Joined(Entries(state, server));
    server.SetSinkVolume(kFull);
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

// The program's tries for a new server, from the loss (or from the moment
// the server's socket last appeared) to connection n: its zv.pulse lines.
// Empty when there is no connection n.
std::vector<std::string> TriesFor(const std::string& told, int n) {
  std::vector<std::string> lines;
  std::istringstream in(told);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("zv.pulse: ")) lines.push_back(line);
  const std::string connected = " as connection " + std::to_string(n);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("zv.pulse: connected to") || !lines[i].ends_with(connected)) continue;
    size_t from = i;
    while (from > 0 && lines[from] != "zv.pulse: connection lost" && !lines[from].ends_with(" appeared: trying at once"))
      --from;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1};
  }
  return {};
}

// The longest wait the program told among those lines.
int LongestWait(const std::vector<std::string>& tries) {
  static const std::regex re(R"(next try in (\d+) ms)");
  int longest = 0;
  for (const std::string& line : tries) {
    std::smatch m;
    if (std::regex_search(line, m, re)) longest = std::max(longest, std::stoi(m[1]));
  }
  return longest;
}

// The server made anew while the microphone is loud: its new sink comes up
// at full volume, as any server makes it, and the program lowers it again
// once it is connected. It tries the new server as soon as that can answer
// (at once after the loss, and the moment the server's socket appears; a
// server that refuses a moment longer is asked again soon), never after a
// wait of its back-off. How long the sink is heard at full volume is
// bench/restart_bench's.
TEST(MonitorState, ARestartedServerIsTriedAsSoonAsItCanAnswer) {
  struct Case {
    const char* what;
    std::function<void(PulseServer&)> restart;
  };
  const std::vector<Case> cases = {
      {"killed and started again", [](PulseServer& s) { s.Restart(); }},
      {"stopped and started again",
       [](PulseServer& s) {
         s.Stop();
         s.Start();
       }},
  };
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  for (int run = 0; run < 2; ++run) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run + 1));
      feed.peak = 0;
      ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
      Program program(state);
      ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000));
      feed.peak = kLoudPeak;
      ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced; }, 10000)) << server.SinkVolume();
      VolumeWatch watch;
      ASSERT_TRUE(watch.Start());
      feed.Hold();
      const auto restarted = VolumeWatch::Clock::now();
      c.restart(server);
      feed.Go();
      ASSERT_TRUE(PollUntil([&] {
        return program.Stderr().find(" as connection 2\n") != std::string::npos && server.SinkVolume() == kReduced;
      }, 10000)) << "not lowered again: " << server.SinkVolume() << "\n" << program.Stderr();
      const std::vector<std::string> tries = TriesFor(program.Stderr(), 2);
      ASSERT_FALSE(tries.empty()) << program.Stderr();
      EXPECT_LE(LongestWait(tries), 10) << "the new server was tried after a wait:\n"
                                        << Joined(tries) << "---\n" << program.Stderr();
      ASSERT_TRUE(watch.Sync());
      EXPECT_NE(watch.FirstAt(kReduced, restarted), nullptr) << watch.Describe(restarted);
      feed.peak = 0;
      EXPECT_TRUE(PollUntil([&] {
        return server.SinkChannels() == std::vector<uint32_t>{kFull, kFull} && Entries(state, server).empty();
      }, 10000)) << "left at " << server.SinkVolume() << "\n" << program.Stderr();
      EXPECT_TRUE(program.End(SIGTERM));
      server.SetSinkVolume(kFull);
      QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
    }
  }
}

int Count(const std::string& told, const std::string& what) {
  int n = 0;
  for (size_t at = told.find(what); at != std::string::npos; at = told.find(what, at + 1)) ++n;
  return n;
}

// A server gone for long is tried ever less often, up to once a second, and
// so is one whose socket is there but refuses (after a moment of quick
// tries while it may be coming up): never a loop of tries.
TEST(MonitorState, AServerGoneOrRefusingIsTriedEverLessOften) {
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  Program program(state);
  ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000));
  const std::string longest = "zv.pulse: next try in 1000 ms";
  const std::string connecting = "zv.pulse: connecting to";
  feed.Hold();
  server.Stop();
  ASSERT_TRUE(PollUntil([&] { return Count(program.Stderr(), longest) >= 2; }, 15000)) << program.Stderr();
  EXPECT_LE(Count(program.Stderr(), connecting), 12) << "tried too often while the server is gone:\n"
                                                     << program.Stderr();
  // A socket where the server's goes, on which nobody listens.
  const std::string path = server.ServerString().substr(std::string("unix:").size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const int longestBefore = Count(program.Stderr(), longest);
  const int triesBefore = Count(program.Stderr(), connecting);
  EXPECT_TRUE(PollUntil([&] { return Count(program.Stderr(), longest) >= longestBefore + 2; }, 15000))
      << program.Stderr();
  EXPECT_NE(program.Stderr().find(path + " appeared: trying at once"), std::string::npos) << program.Stderr();
  EXPECT_LE(Count(program.Stderr(), connecting) - triesBefore, 70) << "tried too often while the server refuses:\n"
                                                                   << program.Stderr();
  close(fd);
  unlink(path.c_str());
  server.Start();
  feed.Go();
  EXPECT_TRUE(PollUntil([&] { return program.Stderr().find(" as connection 2\n") != std::string::npos; }, 10000))
      << program.Stderr();
  EXPECT_TRUE(program.End(SIGTERM));
}

// Killed but not yet reaped, the owner of an entry is dead all the same.
TEST(MonitorState, AnOwnerKilledButNotReapedIsDead) {
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  Program zombie(state);
  ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000));
  feed.peak = kLoudPeak;
  ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced; }, 10000)) << server.SinkVolume();
  zombie.Signal(SIGKILL);  // and not reaped: we are its parent
  ASSERT_TRUE(PollUntil([&] {
    const std::string stat = ReadAll("/proc/" + std::to_string(zombie.Pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }, 5000));
  feed.peak = 0;
  Program next(state);
  EXPECT_TRUE(PollUntil([&] { return server.SinkChannels() == std::vector<uint32_t>{kFull, kFull}; }, 10000))
      << "left at " << server.SinkVolume();
  EXPECT_TRUE(next.End(SIGTERM));
  EXPECT_TRUE(zombie.Ended());
}

// Keeps a tmpfs mounted at a folder for the object's life.
struct Tmpfs {
  bool mounted = false;
  std::string at;
  Tmpfs(const std::string& path, unsigned long flags, const char* options) : at(path) {
    mounted = mount("tmpfs", path.c_str(), "tmpfs", flags, options) == 0;
  }
  ~Tmpfs() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
};

void Fill(const std::string& folder) {
  std::ofstream out(folder + "/filler", std::ios::binary);
  std::vector<char> block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

// Whatever the state folder holds, the program neither hangs nor writes
// outside it, the reduction still works, and a state it cannot keep is told
// once on standard error.
TEST(MonitorState, AStateFolderThatHoldsAnything) {
  struct Case {
    const char* what;
    // Prepares the state home (and a folder outside it); false: the case
    // cannot be made here.
    std::function<bool(const std::string& home, const std::string& outside)> make;
    int told;  // lines on standard error
    bool lowers = true;
  };
  auto folder = [](const std::string& home) { return home + "/zvukolov"; };
  auto made = [&](const std::string& home) { return mkdir(folder(home).c_str(), 0700) == 0; };
  std::vector<std::unique_ptr<Tmpfs>> mounts;
  const std::vector<Case> cases = {
      {"nothing lowered: nothing made", [](const std::string&, const std::string&) { return true; }, 0, false},
      {"a FIFO where the file goes",
       [&](const std::string& h, const std::string&) {
         return made(h) && mkfifo((folder(h) + "/reductions").c_str(), 0600) == 0;
       },
       0},
      {"a FIFO where the lock goes",
       [&](const std::string& h, const std::string&) {
         return made(h) && mkfifo((folder(h) + "/lock").c_str(), 0600) == 0;
       },
       1},
      {"a symlink where the file goes",
       [&](const std::string& h, const std::string& o) {
         return made(h) && symlink((o + "/target").c_str(), (folder(h) + "/reductions").c_str()) == 0;
       },
       0},
      {"a symlink where the lock goes",
       [&](const std::string& h, const std::string& o) {
         return made(h) && symlink((o + "/target").c_str(), (folder(h) + "/lock").c_str()) == 0;
       },
       1},
      {"a symlink where a new version once went",
       [&](const std::string& h, const std::string& o) {
         return made(h) && symlink((o + "/target").c_str(), (folder(h) + "/reductions.new").c_str()) == 0;
       },
       0},
      {"the folder a symlink", [&](const std::string& h, const std::string& o) {
         return symlink(o.c_str(), folder(h).c_str()) == 0;
       },
       1},
      {"a directory where the file goes",
       [&](const std::string& h, const std::string&) {
         return made(h) && mkdir((folder(h) + "/reductions").c_str(), 0700) == 0;
       },
       1},
      {"a file where the folder goes",
       [&](const std::string& h, const std::string&) { return std::ofstream(folder(h)).good(); }, 1},
      {"read-only",
       [&](const std::string& h, const std::string&) {
         mounts.push_back(std::make_unique<Tmpfs>(h, MS_RDONLY, "size=64k"));
         return mounts.back()->mounted;
       },
       1},
      {"full",
       [&](const std::string& h, const std::string&) {
         mounts.push_back(std::make_unique<Tmpfs>(h, 0, "size=64k"));
         if (!mounts.back()->mounted) return false;
         Fill(h);
         return true;
       },
       1},
  };
  PulseServer server;
  Feed feed(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir homeDir, outsideDir;
    const std::string home = homeDir.path().toStdString(), outside = outsideDir.path().toStdString();
    ASSERT_TRUE(std::ofstream(outside + "/target") << "untouched\n");
    if (!c.make(home, outside)) {
      ADD_FAILURE() << "cannot make the case here: " << std::strerror(errno);
      continue;
    }
    feed.peak = 0;
    ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
    Program program(home);
    ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000))
        << "no capture: " << program.Stderr();
    if (c.lowers) {
      feed.peak = kLoudPeak;
      EXPECT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced; }, 10000))
          << "not lowered: " << server.SinkVolume() << "; " << program.Stderr();
      feed.peak = 0;
      EXPECT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << "not given back";
    }
    EXPECT_TRUE(program.End(SIGTERM)) << "hangs";
    EXPECT_EQ(program.StateLines(), c.told) << program.Stderr();
    EXPECT_EQ(ReadAll(outside + "/target"), "untouched\n");
    EXPECT_EQ(QDir(QString::fromStdString(outside)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"target"});
    if (!c.lowers) {
      EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder(home))));
    }
    mounts.clear();
  }
}

// What the program decided shows when a user asks for it, and only then.
TEST(MonitorState, TellsWhyWhenAsked) {
  PulseServer server;
  Feed feed(server);
  const std::string state = StateHome();
  Program program(state);
  ASSERT_TRUE(PollUntil([&] { return server.SourceOutputCount() >= 1; }, 10000)) << program.Stderr();
  feed.peak = kLoudPeak;
  ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kReduced; }, 10000)) << server.SinkVolume();
  feed.peak = 0;
  ASSERT_TRUE(PollUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
  // The give-back is confirmed once the server has it.
  ASSERT_TRUE(PollUntil([&] { return program.Stderr().find("back at") != std::string::npos; }, 10000))
      << program.Stderr();
  ASSERT_TRUE(program.End(SIGTERM));
  const std::string told = program.Stderr();
  for (const char* line : {"zv.pulse: connected to", "zv.reduction: reduction of speakers begun: 65536",
                           "zv.reduction: reduction of speakers ended: before 65536",
                           "zv.reduction: the server has speakers back at 65536"})
    EXPECT_NE(told.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << told;
  // And which protocol the microphone is read through.
  const bool native = told.find("zv.pulse: capture through PipeWire's own protocol") != std::string::npos;
  EXPECT_EQ(native, server.IsPipeWire()) << told;
  if (!server.IsPipeWire()) {
    EXPECT_NE(told.find("zv.pulse: capture through the pulse protocol: the server is pulseaudio"), std::string::npos)
        << told;
  }
  // Every line under its category, and none that is not so: no wait
  // before a first try.
  std::istringstream lines(told);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("zv.")) << "a line under no category: " << line;
    EXPECT_EQ(line.find("next try"), std::string::npos) << "a wait told though the server answered: " << line;
  }
}

}  // namespace
