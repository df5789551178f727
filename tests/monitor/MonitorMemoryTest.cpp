// SPDX-License-Identifier: GPL-3.0-or-later
// The program itself against a session manager that remembers the sink's
// volume and puts it back whenever the sink appears: a logout right after a
// give-back, the server restarted right after one, restarted over and over
// while the microphone is loud, and restarted under two instances. Whatever
// the server brings back, the user ends with the exact volume from before.
// Effects are read with pactl and from the state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "support/PulseServer.h"
#include "support/Wait.h"

using namespace zvtest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoudPeak = 100;  // level 78, above the default threshold of 50
constexpr uint32_t kFull = 65536;
constexpr uint32_t kReduced = 13107;  // the default 80 % off full volume
const std::vector<uint32_t> kFullChannels{kFull, kFull};
// A server that keeps volumes as floats may store one a step or two off.
constexpr uint32_t kSlack = 4;
// A volume given back must stay back once the session manager has had its
// say: it is watched this long.
constexpr int kStaysBackMs = 4000;

std::string Text(const std::vector<uint32_t>& channels) {
  if (channels.empty()) return "(no sink)";
  std::string s;
  for (uint32_t c : channels) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t MonotonicMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The microphone, fed at real time from a thread of its own, through the
// FIFO itself: a server started again makes a new one at the same path,
// and the feed goes on into it at once. By default a quarter of a second
// ahead, because PipeWire's pipe source reads on its own clock and slips in
// silence when the FIFO runs dry, which the window would rightly take for
// a quiet microphone. Without the head start each new server's first cycle
// is silence, as a device's first moments may be.
class MicFeed {
 public:
  std::atomic<int> peak{0};

  explicit MicFeed(const PulseServer& server, bool headStart = true)
      : path_(server.Dir() + "/mic.fifo"), ahead_(headStart ? 2048 : 0) {
    // A FIFO whose server is gone fails the write with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    writer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~MicFeed() {
    writer_.request_stop();
    writer_.join();
  }

 private:
  static constexpr int64_t kRate = 8000;  // bytes a second: u8 mono at 8000 Hz

  void Run(const std::stop_token& stop) {
    int fd = -1;
    int64_t sent = 0;
    Clock::time_point start;
    while (!stop.stop_requested()) {
      if (fd >= 0 && Replaced(fd)) {
        close(fd);
        fd = -1;
      }
      if (fd < 0) {
        fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        sent = 0;
        start = Clock::now();
      }
      if (fd >= 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const int64_t due = elapsed * kRate / 1000000 + ahead_;
        const std::vector<uint8_t> block(256, static_cast<uint8_t>(128 + peak.load()));
        while (sent < due) {
          const ssize_t n = write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(due - sent, 256)));
          if (n > 0) {
            sent += n;
          } else if (n < 0 && errno == EAGAIN) {
            // Nobody reads (no one records, or the server is stalled): what
            // is not taken now is dropped, as a real microphone's would be.
            sent = 0;
            start = Clock::now();
            break;
          } else if (n < 0 && errno != EINTR) {
            close(fd);
            fd = -1;
            break;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) close(fd);
  }
  // The FIFO at the path is another one (the server made a new one) or gone.
  bool Replaced(int fd) const {
    struct stat now {}, mine {};
    return stat(path_.c_str(), &now) != 0 || fstat(fd, &mine) != 0 || now.st_ino != mine.st_ino ||
           now.st_dev != mine.st_dev;
  }

  std::string path_;
  int64_t ahead_;
  std::jthread writer_;
};

std::string StateHome() { return qEnvironmentVariable("XDG_STATE_HOME").toStdString(); }

// This server's lines of the state file that still hold a reduction: in
// force ("1") or ended and waiting for its volume to go back ("0"). A line
// marked as given back ("2") waits only to see the sink keep it.
std::vector<std::string> Pending(const std::string& stateHome, const PulseServer& server) {
  std::vector<std::string> pending;
  std::istringstream in(ReadAll(stateHome + "/zvukolov/reductions"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(server.ServerString() + "\t")) continue;
    std::vector<std::string> fields;
    std::istringstream cols(line);
    for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
    if (fields.size() < 5 || fields[4] == "0" || fields[4] == "1") pending.push_back(line);
  }
  return pending;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The sink at full volume, and as many programs recording from the server.
bool Ready(const PulseServer& server, int programs) {
  return PollUntil([&] { return server.SourceOutputCount() >= programs && server.SinkChannels() == kFullChannels; },
                   10000);
}

bool LoweredTo(const PulseServer& server, uint32_t value) {
  const std::vector<uint32_t> c = server.SinkChannels();
  return c.size() == 2 && c[0] + kSlack >= value && c[0] <= value + kSlack && c[1] == c[0];
}

// The speakers' volume (first channel, as pactl gives it) that WirePlumber
// has stored to put back when the sink appears; 0 when none.
uint32_t RememberedOf(const PulseServer& server) {
  std::istringstream in(ReadAll(server.Dir() + "/xdg-state/wireplumber/restore-stream"));
  const std::string key = "Audio/Sink:node.name:speakers:channelVolumes=";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    // Stored linear; pactl shows the cube root.
    return static_cast<uint32_t>(std::lround(std::cbrt(std::atof(line.c_str() + key.size())) * kFull));
  }
  return 0;
}

constexpr const char* kNoMemory =
    "this server keeps no volume across its restarts (no session manager remembers one): the path needs "
    "WirePlumber's memory";

// A logout while the speakers are lowered: the program is told to end,
// gives the volume back and the server confirms it; a moment later the
// session's sound services end too, before the session manager has stored
// the volume given back. At the next login the sink comes back as it
// remembers it, lowered, and the program's next start must give the volume
// from before back, exactly, and keep nothing in force or waiting.
TEST(MonitorMemory, ALogoutRightAfterTheGiveBackIsMendedByTheNextStart) {
  struct Case {
    const char* what;
    int servicesEndBy;    // SIGTERM: a logout; SIGKILL: the services killed
    bool startAfterReplay;  // the program starts once the server has put back what it remembered
  };
  const std::vector<Case> cases = {
      {"the services end by SIGTERM", SIGTERM, true},
      {"the services are killed", SIGKILL, true},
      {"the services end by SIGTERM, the program starts with the server", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PulseServer server;
    if (!server.IsPipeWire()) GTEST_SKIP() << kNoMemory;
    MicFeed feed(server);
    const std::string state = StateHome();
    {
      TimedProgram first(state);
      ASSERT_TRUE(Ready(server, 1)) << first.Stderr();
      feed.peak = kLoudPeak;
      ASSERT_TRUE(PollUntil([&] { return LoweredTo(server, kReduced); }, 10000)) << Text(server.SinkChannels());
      // Talking until the session manager has stored the lowered volume.
      ASSERT_TRUE(PollUntil([&] { return RememberedOf(server) == kReduced; }, 15000))
          << "the session manager stored no lowered volume: " << RememberedOf(server);
      ASSERT_TRUE(first.End(SIGTERM));
      const auto ended = Clock::now();
      ASSERT_EQ(server.SinkChannels(), kFullChannels) << "not given back at the close\n" << first.Stderr();
      ASSERT_TRUE(first.Said("the server has speakers back at 65536")) << first.Stderr();
      std::this_thread::sleep_until(ended + std::chrono::milliseconds(100));
      if (c.servicesEndBy == SIGKILL) server.Kill();
      else server.Stop();
    }
    // The next login: quiet, and the session manager's memory back.
    feed.peak = 0;
    server.Start();
    std::vector<uint32_t> returned = server.SinkChannels();
    if (c.startAfterReplay) {
      // Put back a moment after the sink appears; a bound, as a server that
      // kept the volume given back puts back nothing to see.
      PollUntil([&] { return (returned = server.SinkChannels()) != kFullChannels; }, 3000);
    }
    TimedProgram next(state);
    const bool mended =
        PollUntil([&] { return server.SinkChannels() == kFullChannels && Pending(state, server).empty(); }, 15000);
    EXPECT_TRUE(mended && HoldsFor([&] { return server.SinkChannels() == kFullChannels; }, kStaysBackMs))
        << "the sink came back at " << Text(returned) << " and is left at " << Text(server.SinkChannels())
        << "; in the state file:\n"
        << Joined(Pending(state, server)) << "the next start said:\n"
        << next.Stderr();
    ASSERT_TRUE(next.End(SIGTERM));
    EXPECT_EQ(server.SinkChannels(), kFullChannels) << next.Stderr();
    EXPECT_TRUE(Pending(state, server).empty()) << Joined(Pending(state, server)) << next.Stderr();
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

// The program runs on: it lowers, gives back once the microphone is quiet,
// and the server ends a moment later (killed or told to) and starts again
// with the lowered volume it remembered. The program must give it back
// again on its return, for good.
TEST(MonitorMemory, AServerRestartedRightAfterTheGiveBackGetsItAgain) {
  struct Case {
    const char* what;
    bool kill;  // SIGKILL every process of the server; else SIGTERM
    int afterMs;
  };
  const std::vector<Case> cases = {
      {"killed 0.2 s after", true, 200},
      {"killed 0.5 s after", true, 500},
      {"stopped 0.2 s after", false, 200},
      {"stopped 0.5 s after", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PulseServer server;
    if (!server.IsPipeWire()) GTEST_SKIP() << kNoMemory;
    MicFeed feed(server);
    const std::string state = StateHome();
    TimedProgram program(state);
    ASSERT_TRUE(Ready(server, 1)) << program.Stderr();
    feed.peak = kLoudPeak;
    ASSERT_TRUE(PollUntil([&] { return LoweredTo(server, kReduced); }, 10000)) << Text(server.SinkChannels());
    // Loud until the session manager has stored the lowered volume.
    ASSERT_TRUE(PollUntil([&] { return RememberedOf(server) == kReduced; }, 15000))
        << "the session manager stored no lowered volume: " << RememberedOf(server);
    feed.peak = 0;
    ASSERT_TRUE(PollUntil([&] { return server.SinkChannels() == kFullChannels; }, 10000))
        << "not given back: " << Text(server.SinkChannels()) << "\n"
        << program.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
    if (c.kill) server.Kill();
    else server.Stop();
    server.Start();
    const std::vector<uint32_t> returned = server.SinkChannels();
    const bool back =
        PollUntil([&] { return server.SinkChannels() == kFullChannels && Pending(state, server).empty(); }, 15000);
    EXPECT_TRUE(back && HoldsFor([&] { return server.SinkChannels() == kFullChannels; }, kStaysBackMs))
        << "the sink came back at " << Text(returned) << " and is left at " << Text(server.SinkChannels())
        << "; in the state file:\n"
        << Joined(Pending(state, server)) << "the program said:\n"
        << program.Stderr();
    EXPECT_TRUE(program.End(SIGTERM));
    EXPECT_EQ(server.SinkChannels(), kFullChannels);
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

// The speakers' volume read from outside as often as pactl can, each
// reading with the times it was asked and answered.
class SinkWatch {
 public:
  struct Sample {
    Clock::time_point asked, answered;
    std::vector<uint32_t> channels;  // empty: no answer, no sink
  };
  explicit SinkWatch(const PulseServer& server)
      : thread_([this, &server](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample s;
            s.asked = Clock::now();
            s.channels = server.SinkChannels();
            s.answered = Clock::now();
            std::lock_guard<std::mutex> g(lock_);
            samples_.push_back(std::move(s));
          }
        }) {}
  std::vector<Sample> Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  std::mutex lock_;
  std::vector<Sample> samples_;
  std::jthread thread_;
};

std::string At(Clock::time_point t, Clock::time_point origin) {
  char s[32];
  std::snprintf(s, sizeof s, "%+.3f s", std::chrono::duration<double>(t - origin).count());
  return s;
}

// The server restarted over and over while the microphone stays loud:
// every new server makes the sink anew, at full volume or at what the
// session manager remembers, and the program lowers it again once it has
// its new connection. Those first moments of each server are all the sink
// may be louder than lowered until the microphone goes quiet; once a
// server has shown it lowered, it stays lowered there. Then the quiet
// microphone gets the exact volume from before back, never the lowered
// one taken for the user's.
TEST(MonitorMemory, RestartsWhileTheMicrophoneIsLoudNeverEndTheReduction) {
  struct Case {
    const char* what;
    bool headStart;  // the feed keeps the FIFO ahead from a new server's first moment
    int everyMs;     // one restart every so often; 0: back to back
    int runs;        // the fault comes in some runs only
  };
  const std::vector<Case> cases = {
      // Some servers live long enough for the program to reconnect, some
      // do not.
      {"a restart every 0.55 s", true, 550, 2},
      // Servers that live a cycle or two: the program reconnects, takes
      // the first cycle's silence, and loses the connection again. A block
      // cut short so is no quiet moment: the microphone is loud.
      {"back to back, each new server's first cycle silent", false, 0, 5},
  };
  constexpr int kRestarts = 20;
  std::vector<std::pair<const Case*, int>> runs;
  for (const Case& c : cases)
    for (int run = 0; run < c.runs; ++run) runs.emplace_back(&c, run);
  for (const auto& [c, run] : runs) {
    SCOPED_TRACE(std::string(c->what) + ", run " + std::to_string(run + 1));
    PulseServer server;
    MicFeed feed(server, c->headStart);
    const std::string state = StateHome();
    TimedProgram program(state);
    ASSERT_TRUE(Ready(server, 1)) << program.Stderr();
    SinkWatch watch(server);
    const auto origin = Clock::now();
    feed.peak = kLoudPeak;
    ASSERT_TRUE(PollUntil([&] { return LoweredTo(server, kReduced); }, 10000)) << Text(server.SinkChannels());
    const auto lowered = Clock::now();
    // Each server's life: from the start of its start-up (its sink appears
    // before Start returns) to its end.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> lives{{origin, {}}};
    // Killed and stopped by turns.
    for (int n = 0; n < kRestarts; ++n) {
      std::this_thread::sleep_until(lowered + std::chrono::milliseconds(c->everyMs * n));
      lives.back().second = Clock::now();
      if (n % 2) server.Stop();
      else server.Kill();
      lives.push_back({Clock::now(), Clock::time_point::max()});
      server.Start();
    }
    const auto restarted = Clock::now();
    // The last server, too, gets the sink lowered while the microphone is loud.
    const bool lowersAgain = PollUntil([&] { return LoweredTo(server, kReduced); }, 10000);
    const auto loudEnd = Clock::now();
    feed.peak = 0;
    const bool back = PollUntil([&] { return server.SinkChannels() == kFullChannels; }, 15000) &&
                      HoldsFor([&] { return server.SinkChannels() == kFullChannels; }, kStaysBackMs);
    const std::vector<SinkWatch::Sample> samples = watch.Stop();
    const std::string told = program.Stderr();

    EXPECT_TRUE(lowersAgain) << "the last server's sink is not lowered while loud: " << Text(server.SinkChannels())
                             << "\n"
                             << told;
    // What the watch saw louder than lowered on a server that had shown
    // the sink lowered already, while the microphone was loud.
    std::string louder;
    int firstMoments = 0;
    for (const auto& [begin, end] : lives) {
      bool shownLowered = false;
      for (const SinkWatch::Sample& s : samples) {
        if (s.asked < std::max(begin, lowered) || s.answered > std::min(end, loudEnd) || s.channels.empty()) continue;
        const uint32_t highest = *std::max_element(s.channels.begin(), s.channels.end());
        if (highest <= kReduced + kSlack) shownLowered = true;
        else if (shownLowered) louder += At(s.asked, origin) + ": " + Text(s.channels) + "\n";
        else ++firstMoments;
      }
    }
    // Its end, however it comes ("ended: before …", "… ended while it is
    // away …"), and a second beginning, which only follows an end.
    std::string ended;
    int begun = 0;
    for (const auto& [ms, line] : program.Lines("zv.reduction: reduction of speakers")) {
      if (ms >= MonotonicMs(loudEnd)) continue;
      if (line.find(" begun: ") != std::string::npos && ++begun == 1) continue;
      if (line.find(" ended") != std::string::npos || line.find(" begun: ") != std::string::npos) ended += line + "\n";
    }
    EXPECT_EQ(ended, "") << "the reduction ended while the microphone was loud (restarts from "
                         << At(lowered, origin) << " to " << At(restarted, origin) << ", loud until "
                         << At(loudEnd, origin) << ")";
    EXPECT_EQ(louder, "") << "louder than lowered, after lowered on the same server, while loud";
    EXPECT_TRUE(back) << "left at " << Text(server.SinkChannels()) << " after the microphone went quiet";
    if (!lowersAgain || !ended.empty() || !louder.empty() || !back) {
      std::printf("%d restarts in %.1f s; %d readings above lowered in a new server's first moments\n", kRestarts,
                  std::chrono::duration<double>(restarted - lowered).count(), firstMoments);
      std::printf("the program said (monotonic s; the test began at %.3f):\n%s",
                  static_cast<double>(MonotonicMs(origin)) / 1000.0, told.c_str());
    } else {
      EXPECT_TRUE(program.End(SIGTERM));
      EXPECT_EQ(server.SinkChannels(), kFullChannels);
    }
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

// Two instances holding the sink lowered (started twice), both loud; the
// server restarts under them, and they lower it again on its return. Then
// both give back, through a quiet microphone or by being closed: the sink
// ends at its exact volume from before the first, whichever answers first
// and whatever the session manager put back.
void TwoInstancesThroughARestart(bool closed) {
  constexpr int kRuns = 7;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    PulseServer server;
    MicFeed feed(server);
    const std::string state = StateHome();
    TimedProgram older(state);
    ASSERT_TRUE(Ready(server, 1)) << older.Stderr();
    TimedProgram newer(state);
    ASSERT_TRUE(Ready(server, 2)) << newer.Stderr();
    feed.peak = kLoudPeak;
    ASSERT_TRUE(
        PollUntil([&] { return Pending(state, server).size() == 2 && server.SinkChannels().at(0) < kFull; }, 10000))
        << "not both lowered: " << Pending(state, server).size() << " entries, volume " << Text(server.SinkChannels());
    // Runs differ in what the session manager holds when the server ends
    // (the volume both lowered to, stored, or not yet), in how it ends,
    // and in how long the microphone stays loud on the new server.
    const bool stored = run % 2 == 1;
    const bool kill = run % 3 != 2;
    const int loudMs = run % 4 < 2 ? 3500 : 0;
    SCOPED_TRACE(std::string(stored ? "stored" : "not stored") + ", " + (kill ? "killed" : "stopped") + ", loud " +
                 std::to_string(loudMs) + " ms after");
    if (stored) {
      ASSERT_TRUE(PollUntil([&] { return RememberedOf(server) + kSlack < kReduced; }, 15000))
          << "the session manager stored no volume below " << kReduced << ": " << RememberedOf(server);
    }
    if (kill) server.Kill();
    else server.Stop();
    server.Start();
    ASSERT_TRUE(PollUntil([&] { return older.Said("as connection 2") && newer.Said("as connection 2"); }, 15000))
        << older.Stderr() << newer.Stderr();
    ASSERT_TRUE(PollUntil([&] { return !server.SinkChannels().empty() && server.SinkChannels()[0] < kFull; }, 10000))
        << "not lowered again: " << Text(server.SinkChannels());
    // Loud a while longer, in some runs: past the moment the session
    // manager puts back what it remembers, and past the programs' wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(loudMs));
    if (closed) {
      EXPECT_TRUE(older.End(SIGTERM));
      EXPECT_TRUE(newer.End(SIGTERM));
    }
    feed.peak = 0;
    const bool back = PollUntil([&] { return server.SinkChannels() == kFullChannels; }, 15000) &&
                      HoldsFor([&] { return server.SinkChannels() == kFullChannels; }, kStaysBackMs);
    EXPECT_TRUE(back) << "left at " << Text(server.SinkChannels()) << "; in the state file:\n"
                      << Joined(Pending(state, server)) << "the older said:\n"
                      << older.Stderr() << "the newer said:\n"
                      << newer.Stderr();
    if (!closed) {
      EXPECT_TRUE(older.End(SIGTERM));
      EXPECT_TRUE(newer.End(SIGTERM));
      EXPECT_EQ(server.SinkChannels(), kFullChannels);
    }
    EXPECT_TRUE(Pending(state, server).empty()) << Joined(Pending(state, server));
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

// Two instances that both lowered the sink give it back (the microphone
// quiet), and the server restarts a moment later: the sink returns at the
// lowered volume the session manager stored, and is given back again.
// Neither forgets its entry on the server's word alone.
TEST(MonitorMemory, TwoInstancesGiveBackAgainWhenTheServerRestartsRightAfter) {
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    PulseServer server;
    if (!server.IsPipeWire()) GTEST_SKIP() << kNoMemory;
    MicFeed feed(server);
    const std::string state = StateHome();
    TimedProgram older(state);
    ASSERT_TRUE(Ready(server, 1)) << older.Stderr();
    TimedProgram newer(state);
    ASSERT_TRUE(Ready(server, 2)) << newer.Stderr();
    feed.peak = kLoudPeak;
    ASSERT_TRUE(
        PollUntil([&] { return Pending(state, server).size() == 2 && server.SinkChannels().at(0) < kFull; }, 10000))
        << "not both lowered: " << Pending(state, server).size() << " entries, volume " << Text(server.SinkChannels());
    ASSERT_TRUE(PollUntil([&] { return RememberedOf(server) != 0 && RememberedOf(server) + kSlack < kFull; }, 15000))
        << "the session manager stored no lowered volume: " << RememberedOf(server);
    feed.peak = 0;
    ASSERT_TRUE(
        PollUntil([&] { return server.SinkChannels() == kFullChannels && Pending(state, server).empty(); }, 15000))
        << "not given back: " << Text(server.SinkChannels());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run % 2) server.Stop();
    else server.Kill();
    server.Start();
    const bool back = PollUntil([&] { return server.SinkChannels() == kFullChannels; }, 15000) &&
                      HoldsFor([&] { return server.SinkChannels() == kFullChannels; }, kStaysBackMs);
    EXPECT_TRUE(back) << "left at " << Text(server.SinkChannels()) << "; the older said:\n"
                      << older.Stderr() << "the newer said:\n"
                      << newer.Stderr();
    EXPECT_TRUE(older.End(SIGTERM));
    EXPECT_TRUE(newer.End(SIGTERM));
    EXPECT_EQ(server.SinkChannels(), kFullChannels);
    QFile::remove(QString::fromStdString(state + "/zvukolov/reductions"));
  }
}

TEST(MonitorMemory, TwoInstancesThroughARestartGiveBackTheFirstVolumeWhenQuiet) {
  TwoInstancesThroughARestart(false);
}

TEST(MonitorMemory, TwoInstancesThroughARestartGiveBackTheFirstVolumeWhenClosed) {
  TwoInstancesThroughARestart(true);
}

}  // namespace
