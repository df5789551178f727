// SPDX-License-Identifier: GPL-3.0-or-later
// The whole window through what a desktop does to its sound server while it
// runs: the server killed and started again, our connection dropped, the
// default output or input switched, the last sink gone for a moment, the
// server stalled. Effects are read from outside with pactl.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "MonitorTestSupport.h"
#include "support/PulseServer.h"
#include "support/Wait.h"

using namespace zvtest;

namespace {

constexpr int kLoudPeak = 100;  // level 78, above the threshold of 50
constexpr uint32_t kFull = 65536;
constexpr uint32_t kReduced = 13107;  // 80 % off full volume
// PipeWire may leave a new default untold to a long-lived connection; the
// check made every 5 s finds it.
constexpr int kNewDefaultMs = 10000;

std::vector<uint8_t> Constant(int peak, size_t bytes) {
  return std::vector<uint8_t>(bytes, static_cast<uint8_t>(128 + peak));
}

// The module that made a sink, from `pactl list short modules`.
std::string ModuleOf(const PulseServer& server, const std::string& sinkName) {
  std::istringstream in(server.Pactl("list short modules"));
  std::string line;
  while (std::getline(in, line))
    if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=" + sinkName) != std::string::npos)
      return line.substr(0, line.find_first_of(" \t"));
  return {};
}

// A window on a private server with a short hold, as a user would set it.
struct Rig {
  PulseServer server;
  InTempDir dir;
  BoxCatcher boxes;
  std::unique_ptr<TForm1> form;

  // serverFirst false: the window starts while no server answers.
  explicit Rig(bool serverFirst = true) {
    if (!serverFirst) server.Stop();
    form = StartForm();
    form->SpinEdit1->SetText("50");
    form->SpinEdit2->SetText("80");
    form->SpinEdit3->SetText("1");  // 100 ms hold
  }
  ~Rig() {
    if (form) CloseForm(form.get());
  }

  // Feeds the microphone at real-time pace, the window handling its blocks
  // meanwhile, until pred holds.
  bool FeedUntil(int peak, const std::function<bool()>& pred, int timeoutMs = 10000) {
    return Until(pred, timeoutMs, [&] {
      server.WritePaced(Constant(peak, 160));
      Pump();
    });
  }
  bool SpeakersAt(uint32_t raw) { return server.SinkVolume() == raw; }
  int32_t SliderVolume() const { return form->TrackBar1->Max() - form->TrackBar1->Position(); }
  // Lowered by a loud block, then given back by a quiet one after the hold.
  void ReduceAndRestore(const std::string& sink = "speakers") {
    std::vector<uint32_t> before = server.SinkChannels(sink);
    ASSERT_TRUE(FeedUntil(kLoudPeak, [&] { return server.SinkChannels(sink) != before && form->Reduced(); }))
        << "no reduction: reduced " << form->Reduced() << ", gauge " << form->Gauge1->Progress() << ", boxes "
        << boxes.texts.join("|").toStdString() << ", default " << server.Pactl("get-default-sink");
    ASSERT_TRUE(FeedUntil(0, [&] { return !form->Reduced() && !form->Timer1->Enabled(); })) << "no restore";
    ASSERT_TRUE(WaitUntil([&] { return server.SinkChannels(sink) == before; }));
  }
};

// Every way the connection breaks, and the same promise after each: the
// meter, the slider binding, the reduction and its undoing work again by
// themselves, a reduction in force is finished, and at most one box.
TEST(MonitorHeal, ConnectionComesBackAndEverythingWorksAgain) {
  struct Case {
    const char* what;
    std::function<void(PulseServer&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"server killed and started again on the same socket",
       [](PulseServer& s) {
         s.Kill();
         s.Start();
       }},
      {"server stopped and started again", [](PulseServer& s) {
         s.Stop();
         s.Start();
       }},
      {"server drops our connection", [](PulseServer& s) { ASSERT_GE(s.DropClients(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_NE(rig.form->WaveIn(), nullptr);
    ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.SpeakersAt(kReduced); })) << "no first reduction";
    ASSERT_TRUE(rig.form->Reduced());

    c.breakIt(rig.server);
    // Quiet sound after the break: the reduction in force is finished
    // once the connection is back, whatever volume the server kept.
    ASSERT_TRUE(rig.FeedUntil(0, [&] { return !rig.form->Reduced() && rig.SpeakersAt(kFull); }, 15000))
        << "volume left at " << rig.server.SinkVolume();
    // The meter and the reduction run on the new connection.
    rig.ReduceAndRestore();
    // The slider follows the server again.
    rig.server.SetSinkVolume(32768);
    EXPECT_TRUE(WaitUntil([&] { return rig.SliderVolume() == 32768; }));
    EXPECT_LE(rig.boxes.texts.size(), 1) << rig.boxes.texts.join("|").toStdString();
  }
}

TEST(MonitorHeal, DefaultOutputSwitchedWhileLoweredGivesTheOldSinkItsVolumeBack) {
  Rig rig;
  rig.server.Pactl("load-module module-null-sink sink_name=other");
  rig.server.Pactl("set-sink-volume other 40000");
  // A hold longer than the switch takes: only the switch gives the volume
  // back. A threshold nothing exceeds keeps the loud tail still in the
  // microphone's pipe from lowering the new default meanwhile.
  rig.form->SpinEdit3->SetText("200");
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.SpeakersAt(kReduced); }));
  rig.form->SpinEdit1->SetText("100");
  ASSERT_TRUE(rig.form->Reduced());

  rig.server.SetDefaultSink("other");
  EXPECT_TRUE(rig.FeedUntil(0, [&] { return rig.SpeakersAt(kFull); }, kNewDefaultMs)) << "the lowered sink stays lowered";
  EXPECT_TRUE(rig.FeedUntil(0, [&] { return rig.SliderVolume() == 39999; }, kNewDefaultMs))
      << "the slider shows the new sink";
  EXPECT_EQ(rig.server.SinkChannels("other"), (std::vector<uint32_t>{40000, 40000})) << "the new sink was touched";
  EXPECT_FALSE(rig.form->Reduced());

  // The next loud sound lowers the new default, and only it.
  rig.form->SpinEdit1->SetText("50");
  rig.form->SpinEdit3->SetText("1");
  rig.ReduceAndRestore("other");
  EXPECT_EQ(rig.server.SinkVolume(), kFull);
  EXPECT_TRUE(rig.boxes.texts.isEmpty()) << rig.boxes.texts.join("|").toStdString();
}

TEST(MonitorHeal, ExactVolumeComesBackAboveFullAndWithItsBalance) {
  struct Case {
    uint32_t left, right;
  };
  for (Case c : std::vector<Case>{{98304, 98304}, {98304, 49152}, {50001, 50001}, {4, 4}}) {
    SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.right));
    Rig rig;
    rig.server.Pactl("set-sink-volume speakers " + std::to_string(c.left) + " " + std::to_string(c.right));
    // The slider shows the louder channel on its own scale.
    const auto shown = static_cast<int32_t>(std::min<uint64_t>(65535, (uint64_t{std::max(c.left, c.right)} * 65535 + 32768) / 65536));
    ASSERT_TRUE(WaitUntil([&] { return rig.SliderVolume() == shown; }))
        << "slider at " << rig.SliderVolume() << ", server: " << rig.server.Pactl("get-sink-volume speakers")
        << ", boxes: " << rig.boxes.texts.join("|").toStdString();
    rig.ReduceAndRestore();
    EXPECT_EQ(rig.server.SinkChannels("speakers"), (std::vector<uint32_t>{c.left, c.right}));
  }
}

TEST(MonitorHeal, ReductionAboveHundredPercentSilencesInsteadOfRaising) {
  Rig rig;
  rig.form->SpinEdit2->SetText("150");
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.form->Reduced(); }));
  EXPECT_TRUE(WaitUntil([&] { return rig.SpeakersAt(0); })) << rig.server.SinkVolume();
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return !rig.form->Reduced(); }));
  EXPECT_TRUE(WaitUntil([&] { return rig.SpeakersAt(kFull); }));
}

TEST(MonitorHeal, CaptureFollowsTheDefaultInputButNeverAMonitor) {
  Rig rig;
  rig.server.Pactl("load-module module-pipe-source source_name=mic2 file=" + rig.server.Dir() +
                   "/mic2.fifo format=u8 rate=8000 channels=1");
  const std::string mic = rig.server.IndexOf("sources", "mic"), mic2 = rig.server.IndexOf("sources", "mic2");
  ASSERT_FALSE(mic.empty());
  ASSERT_FALSE(mic2.empty());
  struct Step {
    const char* what;
    std::string command;
    std::string expected;  // the source recorded from afterwards
  };
  const std::vector<Step> steps = {
      {"another microphone becomes the default", "set-default-source mic2", mic2},
      {"a monitor becomes the default", "set-default-source speakers.monitor", mic2},
      {"the first microphone is the default again", "set-default-source mic", mic},
      {"a monitor again, then the microphone recorded goes away", "set-default-source speakers.monitor", mic},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    rig.server.Pactl(step.command);
    EXPECT_TRUE(WaitUntil([&] { return rig.server.RecordedSources() == std::vector<std::string>{step.expected}; },
                          kNewDefaultMs))
        << "recording from " << (rig.server.RecordedSources().empty() ? "nothing" : rig.server.RecordedSources()[0]);
  }
  rig.server.Pactl("unload-module module-pipe-source");  // both pipe sources go
  rig.server.Pactl("load-module module-pipe-source source_name=mic file=" + rig.server.Dir() +
                   "/mic3.fifo format=u8 rate=8000 channels=1");
  const std::string mic3 = rig.server.IndexOf("sources", "mic");
  EXPECT_TRUE(WaitUntil([&] { return rig.server.RecordedSources() == std::vector<std::string>{mic3}; }))
      << "a microphone that comes while none is there is not taken";
}

TEST(MonitorHeal, DefaultInputThatIsAMonitorIsNeverRecorded) {
  Rig rig;
  rig.server.Pactl("set-default-source speakers.monitor");
  // Something loud plays to the speakers meanwhile.
  std::string tone = rig.server.Dir() + "/tone.raw";
  {
    FILE* f = std::fopen(tone.c_str(), "wb");
    std::vector<uint8_t> loud(8000 * 5);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 4 < 2 ? 20 : 236;
    std::fwrite(loud.data(), 1, loud.size(), f);
    std::fclose(f);
  }
  std::string cmd = "PULSE_SERVER=" + rig.server.ServerString() + " pacat --playback --device=speakers --format=u8 "
                    "--rate=8000 --channels=1 " + tone + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Two seconds of a quiet microphone: the capture stayed on it, so the
  // speakers' tone is never metered and never lowers them.
  int blocks = 0;
  int highest = 0;
  rig.form->BindMessage(MM_WIM_DATA, [&](TMessage& m) {
    rig.form->HandleWaveInData(m);
    ++blocks;
    highest = std::max(highest, rig.form->Gauge1->Progress());
  });
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return blocks >= 16; }));
  EXPECT_EQ(highest, 0);
  EXPECT_FALSE(rig.form->Reduced());
  EXPECT_EQ(rig.server.SinkVolume(), kFull);
  // Our one recording stream is on the microphone.
  const std::string mic = rig.server.IndexOf("sources", "mic");
  ASSERT_FALSE(mic.empty());
  const std::vector<std::string> recorded = rig.server.RecordedSources();
  EXPECT_FALSE(recorded.empty());
  for (const std::string& source : recorded) EXPECT_EQ(source, mic);
}

TEST(MonitorHeal, LastSinkGoneForAMomentDoesNotStopMetering) {
  Rig rig;
  const std::string module = ModuleOf(rig.server, "speakers");
  ASSERT_FALSE(module.empty());
  rig.server.Pactl("unload-module " + module);
  // Loud and quiet sound with no sink at all: the meter goes on.
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.form->Gauge1->Progress() == 78; }));
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return rig.form->Gauge1->Progress() == 0; }));
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.form->Gauge1->Progress() == 78; }));
  EXPECT_LE(rig.boxes.texts.size(), 1) << rig.boxes.texts.join("|").toStdString();
  // Quiet again before the sink comes back, so that no loud block lowers it
  // while the test sets its volume from outside.
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return rig.form->Gauge1->Progress() == 0; }));

  rig.server.Pactl("load-module module-null-sink sink_name=speakers");
  rig.server.SetDefaultSink("speakers");
  rig.server.SetSinkVolume(kFull);
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return rig.SliderVolume() == 65535 && !rig.form->Reduced(); }))
      << "slider at " << rig.SliderVolume() << ", reduced " << rig.form->Reduced() << ", sink at "
      << rig.server.SinkVolume() << ", boxes " << rig.boxes.texts.join("|").toStdString();
  rig.ReduceAndRestore();
  EXPECT_LE(rig.boxes.texts.size(), 1) << rig.boxes.texts.join("|").toStdString();
}

// The highest volume of a sink over a stretch of time, read from outside
// while the test goes on.
class VolumeWatch {
 public:
  VolumeWatch(const PulseServer& server, const std::string& sink)
      : thread_([this, &server, sink] {
          while (!stop_) {
            std::vector<uint32_t> v = server.SinkChannels(sink);
            for (uint32_t x : v) highest_ = std::max(highest_.load(), x);
          }
        }) {}
  ~VolumeWatch() { Stop(); }
  uint32_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return highest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> highest_{0};
  std::thread thread_;
};

// Loud sound fed from a thread of its own, with a head start.
struct LoudFeed {
  std::atomic<bool> stop{false};
  std::jthread writer;
  explicit LoudFeed(PulseServer& server)
      : writer([this, &server] {
          server.WritePacedAhead(Constant(kLoudPeak, 2048));
          while (!stop) server.WritePaced(Constant(kLoudPeak, 800));
        }) {}
  ~LoudFeed() { stop = true; }
};

// A reduction in force, and one ended, through what the server does to its
// sink: the connection dropped while the microphone is loud, the lowered
// sink gone and back. In force, the sink is never louder than lowered
// until the first quiet block after the hold; ended, it gets its exact
// volume back on its return, also after the session manager puts back the
// (lowered) volume it remembers.
TEST(MonitorHeal, AReductionSurvivesWhatTheServerDoes) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> breakIt;  // while lowered and loud
    bool quietWhileAway;                // the reduction ends while the sink is away
    std::function<void(Rig&)> mend;
    // Never louder than lowered meanwhile (a sink that is made anew starts
    // as the server makes it, which no client can help).
    bool neverLouder;
  };
  auto unload = [](Rig& r) {
    const std::string module = ModuleOf(r.server, "speakers");
    ASSERT_FALSE(module.empty());
    r.server.Pactl("unload-module " + module);
    ASSERT_TRUE(WaitUntil([&] { return r.server.IndexOf("sinks", "speakers").empty(); }));
  };
  auto load = [](Rig& r) {
    r.server.Pactl("load-module module-null-sink sink_name=speakers");
    r.server.SetDefaultSink("speakers");
  };
  const std::vector<Case> cases = {
      {"the server drops our connection", [](Rig& r) { ASSERT_GE(r.server.DropClients(), 1); }, false, nullptr, true},
      {"the sink goes and comes back", unload, false, load, false},
      {"the sink goes, the reduction ends, the sink comes back", unload, true, load, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.SpeakersAt(kReduced); })) << "no reduction";
    // Past the hold: from here on only a quiet block may give it back.
    ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return !rig.form->Timer1->Enabled(); }));
    VolumeWatch watch(rig.server, "speakers");
    if (!c.quietWhileAway) {
      // Loud meanwhile, from a thread of its own and a little ahead: a gap
      // in the feed would reach the window as a real quiet block (PipeWire's
      // pipe source plays silence when it runs dry).
      LoudFeed feed(rig.server);
      c.breakIt(rig);
      Pump(1500);  // as long as a reconnection takes, and more
      if (c.mend) c.mend(rig);
      ASSERT_TRUE(WaitUntil([&] { return rig.SpeakersAt(kReduced); }, 10000))
          << "not lowered on its return: " << rig.server.SinkVolume();
      const uint32_t highest = watch.Stop();
      if (c.neverLouder) {
        EXPECT_LE(highest, kReduced + 4) << "louder than lowered while the microphone was loud";
      }
    } else {
      c.breakIt(rig);
      ASSERT_TRUE(rig.FeedUntil(0, [&] { return !rig.form->Reduced(); }));
      if (c.mend) c.mend(rig);
      ASSERT_TRUE(WaitUntil([&] { return rig.SpeakersAt(kFull); }, 2000)) << "left at " << rig.server.SinkVolume();
      // The session manager's own restore comes a moment later: still back.
      Pump(3500);
      EXPECT_EQ(rig.server.SinkChannels("speakers"), (std::vector<uint32_t>{kFull, kFull}));
      watch.Stop();
      continue;
    }
    ASSERT_TRUE(rig.FeedUntil(0, [&] { return !rig.form->Reduced() && rig.SpeakersAt(kFull); }))
        << "left at " << rig.server.SinkVolume();
    EXPECT_LE(rig.boxes.texts.size(), 1) << rig.boxes.texts.join("|").toStdString();
  }
}

TEST(MonitorHeal, HoldZeroGivesTheVolumeBackOnTheFirstQuietBlock) {
  Rig rig;
  rig.form->SpinEdit3->SetText("0");
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.SpeakersAt(kReduced); }));
  ASSERT_TRUE(rig.FeedUntil(0, [&] { return rig.SpeakersAt(kFull); })) << "left at " << rig.server.SinkVolume();
  EXPECT_FALSE(rig.form->Reduced());
}

TEST(MonitorHeal, AWindowStartedBeforeTheServerWorksOnceItAnswers) {
  Rig rig(false);
  EXPECT_EQ(rig.boxes.texts, QStringList{"Не найдено устройств ввода."});
  rig.server.Start();
  QElapsedTimer up;
  up.start();
  ASSERT_TRUE(WaitUntil([&] { return rig.form->WaveIn() && rig.form->VolumeControlID() != 0; }, 5000))
      << "nothing set up once the server answered";
  EXPECT_LT(up.elapsed(), 3000);
  rig.ReduceAndRestore();
  // The slider follows the server, and the recorder records.
  rig.server.SetSinkVolume(32768);
  EXPECT_TRUE(WaitUntil([&] { return rig.SliderVolume() == 32768; }));
  rig.form->Button1->click();
  EXPECT_TRUE(rig.form->Recording());
  EXPECT_EQ(rig.boxes.texts.size(), 1) << rig.boxes.texts.join("|").toStdString();
}

// No input at start-up is told once: neither the segment ticks nor the
// start button try to record meanwhile, and recording begins by itself as
// soon as there is an input.
TEST(MonitorHeal, NoInputAtStartIsToldOnceAndRecordingBeginsWithIt) {
  Rig rig(false);
  rig.form->Timer3Timer(nullptr);
  rig.form->Button1->click();
  Pump(50);
  EXPECT_EQ(rig.boxes.texts, QStringList{"Не найдено устройств ввода."});
  EXPECT_FALSE(rig.form->Recording());
  EXPECT_EQ(rig.form->Label8->Caption(), "режим ожидания");
  rig.server.Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.form->WaveIn() != nullptr; }, 5000)) << "no input once the server answered";
  EXPECT_TRUE(WaitUntil([&] { return rig.form->Recording(); }, 2000)) << "recording did not begin with the input";
  EXPECT_EQ(rig.form->Label8->Caption(), "режим записи");
  EXPECT_EQ(rig.boxes.texts, QStringList{"Не найдено устройств ввода."});
}

// The program killed while the speakers are lowered: the next start gives
// them back before anything else, so kills in a row never lower them
// further; an entry whose sink the user has set since is left alone.
TEST(MonitorHeal, AProgramKilledLoweredIsMendedByTheNextStart) {
  PulseServer server;
  InTempDir dir;
  // This server's lines of the state file with something left to give
  // back (not those kept a while after their give-back).
  auto entries = [&server] {
    QFile f(qEnvironmentVariable("XDG_STATE_HOME") + "/zvukolov/reductions");
    std::string mine;
    if (!f.open(QIODevice::ReadOnly)) return mine;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (line.startsWith(QByteArray::fromStdString(server.ServerString() + "\t")) && line.split('\t').value(4) != "2")
        mine += line.toStdString();
    return mine;
  };
  std::atomic<int> peak{0};
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    while (!stop) server.WritePaced(Constant(peak, 160));
  });
  auto start = [&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(ZV_PROGRAM), nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(posix_spawn(&pid, ZV_PROGRAM, nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  auto end = [](pid_t pid, int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
  };
  auto loweredThenKilled = [&] {
    pid_t pid = start();
    // Given back once the microphone is heard quiet (sound from before the
    // kill still in its pipe keeps it lowered a moment longer).
    EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
    peak = kLoudPeak;
    EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() < kFull; }, 10000)) << "never lowered";
    const uint32_t lowered = server.SinkVolume();
    end(pid, SIGKILL);
    peak = 0;
    return lowered;
  };
  for (int kill = 0; kill < 5; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    EXPECT_EQ(loweredThenKilled(), kReduced) << "lowered from a lowered volume";
    EXPECT_FALSE(entries().empty());
  }
  pid_t pid = start();
  EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == kFull; }, 10000)) << server.SinkVolume();
  EXPECT_TRUE(WaitUntil([&] { return entries().empty(); })) << "the entry outlives the restore";
  end(pid, SIGTERM);

  // The user sets another volume after the kill: theirs stays.
  loweredThenKilled();
  server.SetSinkVolume(30000);
  pid = start();
  EXPECT_TRUE(WaitUntil([&] { return entries().empty(); }, 10000)) << "the entry is kept";
  // Sound from before the kill may lower it once more, from 30000 now;
  // the close gives that back.
  end(pid, SIGTERM);
  EXPECT_EQ(server.SinkVolume(), 30000u);
  stop = true;
}

TEST(MonitorHeal, StalledServerLeavesTheWindowAnsweringAndClosing) {
  Rig rig;
  ASSERT_TRUE(rig.FeedUntil(kLoudPeak, [&] { return rig.SpeakersAt(kReduced); }));
  // A probe on the window's own loop: the longest gap between its ticks.
  QElapsedTimer clock;
  qint64 last = 0, longest = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  clock.start();
  probe.start(10);

  rig.server.Pause();
  // The user moves the slider and the segment clock ticks while the server
  // answers nothing.
  QElapsedTimer stall;
  stall.start();
  while (stall.elapsed() < 3000) {
    QTest::keyClick(rig.form->TrackBar1, Qt::Key_Down);
    rig.form->Timer3Timer(nullptr);
    QTest::qWait(200);
  }
  probe.stop();
  // Closing during the stall ends soon; the restore cannot be made.
  QElapsedTimer closing;
  closing.start();
  CloseForm(rig.form.get());
  const qint64 closeMs = closing.elapsed();
  rig.form.reset();
  rig.server.Resume();
  EXPECT_LT(longest, 1000) << "the window waited on the server";
  EXPECT_LT(closeMs, 2500) << "closing waited on the server";
}

}  // namespace
