// SPDX-License-Identifier: GPL-3.0-or-later
// The whole window against a private sound server: levels of real blocks,
// the volume binding and reduction seen from pactl, a saved segment read
// back, and the start-up without any server.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MonitorTestSupport.h"
#include "support/LogCapture.h"
#include "monitor/Level.h"
#include "support/PulseServer.h"
#include "support/Sines.h"
#include "support/Wait.h"
#include "support/WavFile.h"

using namespace zvtest;

namespace {

std::vector<uint8_t> Constant(int peak, size_t bytes) {
  return std::vector<uint8_t>(bytes, peak >= 128 ? 0 : static_cast<uint8_t>(128 + peak));
}

// Feeds the microphone at real-time pace while the window goes on handling
// its blocks.
void Feed(PulseServer& server, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 160) {
    const size_t n = std::min<size_t>(160, bytes.size() - at);
    server.WritePaced(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at + n)));
    Pump();
  }
}

// Records the level of every block the window handles.
struct LevelLog {
  std::vector<int> levels;
  std::vector<int> maxima;
  explicit LevelLog(TForm1* form) {
    form->BindMessage(MM_WIM_DATA, [this, form](TMessage& m) {
      form->HandleWaveInData(m);
      levels.push_back(form->Gauge1->Progress());
      maxima.push_back(MaxLevel);
    });
  }
};

}  // namespace

TEST(MonitorSound, LevelsOfRealBlocks) {
  PulseServer server;
  auto form = StartForm();
  ASSERT_NE(form->WaveIn(), nullptr);
  LevelLog log(form.get());
  form->SpinEdit1->SetText("100");  // keep the volume out of it
  const std::vector<std::pair<int, int>> table = {{0, 0},   {1, 1},   {3, 2},   {16, 12},  {48, 38},
                                                  {64, 50}, {80, 62}, {112, 88}, {127, 99}, {128, 100}};
  for (auto [peak, level] : table) {
    // Three blocks' worth: at least one block lies wholly inside.
    Feed(server, Constant(peak, 3 * 1024));
    const size_t seen = log.levels.size();
    ASSERT_TRUE(WaitUntil([&] {
      for (size_t i = seen > 2 ? seen - 2 : 0; i < log.levels.size(); ++i)
        if (log.levels[i] == level) return true;
      return false;
    })) << "peak " << peak << " never showed level " << level;
  }
  for (size_t i = 1; i < log.maxima.size(); ++i) EXPECT_GE(log.maxima[i], log.maxima[i - 1]);
  EXPECT_EQ(MaxLevel, 100);
  CloseForm(form.get());
  EXPECT_TRUE(WaitUntil([&] { return server.SourceOutputCount() == 0; })) << "the input is released";
}

TEST(MonitorSound, NoServerAtAll) {
  setenv("PULSE_SERVER", "unix:/nonexistent/zv-no-server", 1);
  BoxCatcher boxes;
  auto form = StartForm();
  form->show();
  Pump(50);
  EXPECT_EQ(boxes.texts, QStringList{"Не найдено устройств ввода."});
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->Gauge1->Progress(), 0);
  EXPECT_EQ(form->TrackBar1->Max(), 10);
  CloseForm(form.get());
  EXPECT_EQ(boxes.texts.size(), 1);
}

// A server slow for seconds just as the window is about to be built (the
// graph busy, the desktop still starting): the test waits for it to settle,
// and the window comes up without a box and meters.
TEST(MonitorSound, AServerSlowAsTheWindowIsBuiltShowsNoBox) {
  PulseServer server;
  // On PipeWire the graph alone: pipewire-pulse answers from what it knows.
  const pid_t slow = server.Pid(server.IsPipeWire() ? "pipewire" : "pulseaudio");
  ASSERT_GT(slow, 0);
  kill(slow, SIGSTOP);
  std::jthread wake([slow] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    kill(slow, SIGCONT);
  });
  auto form = StartForm();
  ASSERT_NE(form->WaveIn(), nullptr);
  LevelLog log(form.get());
  form->SpinEdit1->SetText("100");  // keep the volume out of it
  Feed(server, Constant(64, 3 * 1024));
  EXPECT_TRUE(WaitUntil([&] { return std::count(log.levels.begin(), log.levels.end(), 50) > 0; }, 10000));
  CloseForm(form.get());
}

// The worked example end to end, watched from outside with pactl.
TEST(MonitorSound, ReductionSeenByTheServer) {
  PulseServer server;
  server.SetSinkVolume(65536);
  auto form = StartForm();
  ASSERT_EQ(form->TrackBar1->Max(), 65535);
  ASSERT_EQ(form->TrackBar1->Position(), 0);
  form->SpinEdit3->SetText("3");  // a short hold keeps the test fast
  Feed(server, Constant(94, 2048));  // level 73
  ASSERT_TRUE(WaitUntil([&] { return form->Reduced(); }));
  EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == 13107; })) << server.SinkVolume();
  EXPECT_TRUE(WaitUntil([&] { return form->TrackBar1->Position() == 52428; })) << form->TrackBar1->Position();
  // Loud until the hold is over and beyond: nothing more is written.
  ASSERT_TRUE(Until([&] { return !form->Timer1->Enabled(); }, 10000, [&] { Feed(server, Constant(127, 160)); }))
      << "the hold never ended";
  Feed(server, Constant(127, 2048));
  Pump(20);
  EXPECT_EQ(server.SinkVolume(), 13107u);
  EXPECT_TRUE(form->Reduced());
  // The first quiet block after the hold restores it.
  Feed(server, Constant(2, 2048));
  EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == 65536; })) << server.SinkVolume();
  EXPECT_TRUE(WaitUntil([&] { return form->TrackBar1->Position() == 0; }));
  CloseForm(form.get());
}

// A reduction of 0 % lowers nothing: the window holds and restores as for
// any other, but nothing is written to the server and nothing kept on disk.
TEST(MonitorSound, AReductionThatLowersNothingWritesNothing) {
  PulseServer server;
  server.SetSinkVolume(65536);
  QTemporaryDir state;
  const QByteArray oldState = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
  LogCapture log("zv.*=true");
  auto form = StartForm();
  form->SpinEdit2->SetText("0");
  form->SpinEdit3->SetText("3");
  Feed(server, Constant(94, 2048));  // level 73
  EXPECT_TRUE(WaitUntil([&] { return form->Reduced(); }));
  for (int i = 0; i < 40 && form->Reduced(); ++i) Feed(server, Constant(2, 1024));
  EXPECT_FALSE(form->Reduced()) << "never restored";
  CloseForm(form.get());
  qputenv("XDG_STATE_HOME", oldState);
  EXPECT_TRUE(log.With({"volume written"}).empty()) << log.All();
  EXPECT_TRUE(log.With({"reduction of"}).empty()) << log.All();
  EXPECT_FALSE(QFileInfo::exists(state.path() + "/zvukolov")) << "a folder made to keep a record of nothing";
  EXPECT_EQ(server.SinkVolume(), 65536u);
}

// Both directions: pactl moves the slider without an echo, the slider
// writes the volume, and closing while reduced gives the volume back.
TEST(MonitorSound, SliderAndServerFollowEachOther) {
  PulseServer server;
  server.SetSinkVolume(65536);
  auto form = StartForm();
  server.SetSinkVolume(32768);
  EXPECT_TRUE(WaitUntil([&] { return form->TrackBar1->Position() == 65535 - 32768; }))
      << form->TrackBar1->Position();
  Pump(50);
  EXPECT_EQ(server.SinkVolume(), 32768u) << "nothing written back";
  // 16385 reduces and restores exactly at 80 %.
  form->TrackBar1->SetPosition(65535 - 16385);
  EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == 16385; })) << server.SinkVolume();

  Feed(server, Constant(94, 2048));
  ASSERT_TRUE(WaitUntil([&] { return form->Reduced(); }));
  EXPECT_TRUE(WaitUntil([&] { return server.SinkVolume() == 3277; })) << server.SinkVolume();
  EXPECT_TRUE(WaitUntil([&] { return form->TrackBar1->Position() == 65535 - 3277; }));
  CloseForm(form.get());
  EXPECT_EQ(server.SinkVolume(), 16385u) << "our exit leaves the volume as the user had it";
}

// A loud segment becomes 1.wav in the current folder, 8-bit mono 8000 Hz,
// holding what the microphone heard.
TEST(MonitorSound, LoudSegmentIsSaved) {
  PulseServer server;
  InTempDir dir;
  auto form = StartForm();
  form->SpinEdit1->SetText("100");
  form->Button1Click(nullptr);
  ASSERT_TRUE(form->Recording());
  std::vector<uint8_t> sound;
  for (int i = 0; i < 8000; ++i) sound.push_back(static_cast<uint8_t>(i % 2 ? 128 + (i / 400) * 5 : 128));
  Feed(server, sound);
  ASSERT_TRUE(WaitUntil([&] { return MaxLevel > 50; }));
  form->Timer3Timer(nullptr);
  ASSERT_EQ(SavedCount, 1);
  SF_INFO info{};
  SNDFILE* f = sf_open("1.wav", SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 8000);
  EXPECT_GT(info.frames, 4000);
  EXPECT_LE(info.frames, 8000 + 2048);
  CloseForm(form.get());
}

// Microphones as they come, stereo at 48 kHz in 16 bits or float, and
// mono: the gauge shows each input peak's level within 1, and the kept
// recording holds it within 2, on either server.
TEST(MonitorSound, EveryMicrophoneShowsAndKeepsItsLevel) {
  const std::vector<int>& peaks = kSinePeaks;
  for (const MicrophoneKind& row : MicrophonesAsTheyCome()) {
    SCOPED_TRACE(row.name);
    const PulseServer::Options& options = row.options;
    PulseServer server(options);
    InTempDir dir;
    auto form = StartForm();
    LevelLog log(form.get());
    form->SpinEdit1->SetText("100");  // keep the volume out of it
    form->SpinEdit4->SetText("5");    // and the segment kept
    form->Button1Click(nullptr);
    ASSERT_TRUE(form->Recording());
    std::vector<uint8_t> sound = Sines(options, peaks, kSineSeconds);
    sound.resize(sound.size() + server.MicBytesPerSecond() / 2, 0);  // the last blocks fill
    std::atomic<bool> fed{false};
    {
      std::jthread writer([&] {
        server.WritePacedAhead(sound);
        fed = true;
      });
      const size_t blocks = static_cast<size_t>((static_cast<double>(peaks.size()) * kSineSeconds + 0.5) * 8000 / 1024);
      ASSERT_TRUE(WaitUntil([&] { return fed && log.levels.size() >= blocks; }, 20000));
    }
    form->Timer3Timer(nullptr);
    ASSERT_EQ(SavedCount, 1);
    const std::vector<uint8_t> kept = ReadSound("1.wav");
    ASSERT_GE(kept.size(), 1024u);
    std::vector<int> keptPeaks;
    for (size_t at = 0; at + 1024 <= kept.size(); at += 1024) keptPeaks.push_back(BlockPeak(&kept[at], 1024));
    std::ostringstream seen;
    for (int l : log.levels) seen << l << ' ';
    seen << "| kept peaks: ";
    for (int p : keptPeaks) seen << p << ' ';
    SCOPED_TRACE("levels: " + seen.str());
    EXPECT_LE(*std::max_element(keptPeaks.begin(), keptPeaks.end()), peaks.front() + 2) << "hotter than the input";
    EXPECT_LE(*std::max_element(log.levels.begin(), log.levels.end()), PeakToLevel(peaks.front()) + 1);
    for (int peak : peaks) {
      SCOPED_TRACE(peak);
      // Blocks wholly inside this peak's stretch; blocks across a change
      // show the louder side.
      const int level = PeakToLevel(peak);
      EXPECT_GE(std::count_if(log.levels.begin(), log.levels.end(), [&](int l) { return std::abs(l - level) <= 1; }), 2)
          << "level " << level << " never showed";
      EXPECT_GE(std::count_if(keptPeaks.begin(), keptPeaks.end(), [&](int p) { return std::abs(p - peak) <= 2; }), 2)
          << "peak " << peak << " never kept";
    }
    CloseForm(form.get());
  }
}

// The server going away: no crash, no hang, one box, and the meter stops
// as after a failed re-queue.
TEST(MonitorSound, ServerGoingAway) {
  auto server = std::make_unique<PulseServer>();
  InTempDir dir;
  BoxCatcher boxes;
  auto form = StartForm();
  Feed(*server, Constant(10, 2048));
  ASSERT_TRUE(boxes.texts.isEmpty());
  server->Stop();
  // The capture waits for the server to come back: nothing to tell yet, and
  // the recorder goes on with it.
  Pump(500);
  form->Timer3Timer(nullptr);
  Pump(100);
  EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
  // The user moving the slider now learns that the volume cannot be read.
  QTest::keyClick(form->TrackBar1, Qt::Key_Down);
  Pump(100);
  EXPECT_EQ(boxes.texts, QStringList{"Ошибка чтения данных микшера."});
  CloseForm(form.get());
}

namespace {

// Every block the window handles, its bytes and level, in order; and each
// segment tick with what the window had handled by then.
struct Journal {
  std::vector<uint8_t> bytes;   // all handled blocks, back to back
  std::vector<int> levels;      // one per block
  struct Tick {
    size_t blocks;  // handled before the tick
    int maxLevel;   // MaxLevel when it began
    int threshold;
    int savedBefore, savedAfter;
  };
  std::vector<Tick> ticks;

  explicit Journal(TForm1* form) {
    form->BindMessage(MM_WIM_DATA, [this, form](TMessage& m) {
      // Copied first: once queued again the block is the device's. Every
      // block the recorder is handed, as it is handed: also one of nothing
      // but a new stream's own first silence, which the gauge shows as 0.
      const WAVEHDR& h = form->WaveHdr();
      const bool read = (h.dwFlags & ~WHDR_ZV_UNHEARD) == (WHDR_DONE | WHDR_PREPARED);
      std::vector<uint8_t> block;
      if (read) block.assign(h.lpData, h.lpData + h.dwBytesRecorded);
      form->HandleWaveInData(m);
      if (!read) return;
      bytes.insert(bytes.end(), block.begin(), block.end());
      levels.push_back(form->Gauge1->Progress());
    });
    form->Timer3->SetOnTimer([this, form](TObject* s) {
      Tick t{levels.size(), MaxLevel, form->SpinEdit4->Value(), SavedCount, 0};
      form->Timer3Timer(s);
      t.savedAfter = SavedCount;
      ticks.push_back(t);
    });
  }
  std::vector<uint8_t> Blocks(size_t from, size_t to) const {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from * 1024),
                                bytes.begin() + static_cast<long>(to * 1024));
  }
};

// Quiet noise (levels up to 7) with loud 40-ms bursts at random places, and
// stretches of 2 s without any, the first one at the start.
std::vector<uint8_t> LoggedInput(size_t seconds, uint32_t seed, std::vector<size_t>* bursts) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(seconds * 8000);
  for (auto& b : v) b = static_cast<uint8_t>(128 + static_cast<int>(rng() % 19) - 9);
  for (size_t at = 0; at + 320 < v.size();) {
    if ((at / 16000) % 3 == 0) {
      at += 16000;
      continue;
    }
    bursts->push_back(at);
    for (size_t i = 0; i < 320; ++i) v[at + i] = static_cast<uint8_t>(i % 2 ? 128 + 110 : 128 - 110);
    at += 2000 + rng() % 12000;
  }
  v.resize(v.size() / 1024 * 1024);
  return v;
}

}  // namespace

// A logged input through segments of 1 and 2 s on the real timer: the meter
// handles every byte in order; every kept file holds exactly the blocks the
// window handled for its segment, those of consecutive segments meeting
// without a gap; every loud block is in a kept file and no kept file is
// silent.
TEST(MonitorSound, SegmentsHoldExactlyWhatTheMeterMeasured) {
  PulseServer server;
  InTempDir dir;
  auto form = StartForm();
  ASSERT_NE(form->WaveIn(), nullptr);
  form->SpinEdit1->SetText("100");  // keep the volume out of it
  Journal journal(form.get());
  std::vector<size_t> bursts;
  const std::vector<uint8_t> input = LoggedInput(14, 20261215, &bursts);
  // PipeWire's pipe source may slip silence into the input or drop a
  // fragment of it when busy: there the files are checked against what the
  // window handled, and the input is pushed through by what follows it.
  const bool exactInput = !server.IsPipeWire();
  form->SpinEdit5->SetText("1");
  form->Timer3->SetInterval(1000);
  // A loud block before start counts for no segment.
  {
    std::jthread writer([&](std::stop_token stop) {
      server.WritePaced(Constant(100, 1024));
      while (!exactInput && !stop.stop_requested()) server.WritePaced(Constant(0, 160));
    });
    ASSERT_TRUE(WaitUntil([&] { return journal.levels.size() >= 1; }));
  }
  form->Button1Click(nullptr);
  const size_t firstBlock = journal.levels.size();
  {
    // Quiet, and found nowhere in the input: once the window has handled
    // it, it has handled all of the input that reached it.
    const uint8_t mark = 150;
    std::jthread writer([&](std::stop_token stop) {
      server.WritePaced(input);
      while (!stop.stop_requested()) server.WritePaced(std::vector<uint8_t>(160, mark));
    });
    std::mt19937 rng(5);
    size_t ticksSeen = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (journal.ticks.size() != ticksSeen) {  // vary the length: 1 or 2 s
            ticksSeen = journal.ticks.size();
            form->SpinEdit5->SetText(rng() % 2 ? "1" : "2");
          }
          return std::find(journal.bytes.begin() + static_cast<long>(firstBlock * 1024), journal.bytes.end(), mark) !=
                 journal.bytes.end();
        },
        60000));
  }
  // What the window handles up to its close is the last segment's.
  CloseForm(form.get());
  const int threshold = form->SpinEdit4->Value();
  const int32_t lastMax = MaxLevel;
  const size_t total = journal.levels.size();

  if (exactInput) {
    const size_t inputBlocks = input.size() / 1024;
    ASSERT_GE(total, firstBlock + inputBlocks);
    EXPECT_EQ(journal.Blocks(firstBlock, firstBlock + inputBlocks), input) << "the meter missed or reordered sound";
  }
  ASSERT_GE(journal.ticks.size(), 5u);

  // Segments as the ticks decided them.
  struct Kept {
    size_t from, to;
    int number;
  };
  std::vector<Kept> kept;
  size_t start = firstBlock;
  size_t discarded = 0;
  for (const auto& t : journal.ticks) {
    discarded += t.maxLevel < t.threshold ? 1 : 0;
    if (t.maxLevel > t.threshold) {
      ASSERT_EQ(t.savedAfter, t.savedBefore + 1);
      kept.push_back({start, t.blocks, t.savedAfter});
      start = t.blocks;
    } else if (t.maxLevel < t.threshold) {
      start = t.blocks;
    }
  }
  if (lastMax > threshold) kept.push_back({start, total, SavedCount});  // saved at close
  ASSERT_GE(kept.size(), 2u);
  ASSERT_GE(discarded, 1u) << "the input gave no quiet segment";

  QStringList names;
  for (const Kept& k : kept) names << QStringLiteral("%1.wav").arg(k.number);
  names.sort();
  QStringList files = dir.Files();
  EXPECT_EQ(files, names) << "files other than the kept segments";
  std::vector<bool> inKept(total, false);
  for (size_t i = 0; i < kept.size(); ++i) {
    const Kept& k = kept[i];
    SCOPED_TRACE(k.number);
    EXPECT_EQ(ReadSound(QStringLiteral("%1.wav").arg(k.number)), journal.Blocks(k.from, k.to));
    EXPECT_GT(*std::max_element(journal.levels.begin() + static_cast<long>(k.from),
                                journal.levels.begin() + static_cast<long>(k.to)),
              threshold)
        << "a silent segment was kept";
    for (size_t b = k.from; b < k.to; ++b) inKept[b] = true;
  }
  for (size_t b = firstBlock; b < total; ++b)
    EXPECT_TRUE(journal.levels[b] <= threshold || inKept[b]) << "loud block " << b << " is in no file";
  if (exactInput) {
    for (size_t at : bursts)
      EXPECT_TRUE(inKept[firstBlock + at / 1024] && inKept[firstBlock + (at + 319) / 1024]) << "burst at " << at;
  }
}

namespace {

// A small file system of our own as the recordings folder.
struct SmallFolder {
  std::string path;
  bool mounted = false;
  QString old = QDir::currentPath();
  explicit SmallFolder(const char* size) {
    char tmpl[] = "/tmp/zv-small-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    path = tmpl;
    mounted = mount("zv-small", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (mounted) QDir::setCurrent(QString::fromStdString(path));
  }
  ~SmallFolder() {
    QDir::setCurrent(old);
    if (mounted) umount2(path.c_str(), MNT_DETACH);
    if (!path.empty()) rmdir(path.c_str());
  }
  bool Remount(bool readOnly) const {
    return mount("zv-small", path.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }
  // The folder goes away while the program is in it, as a pulled stick's
  // does: nothing is at its path any more.
  bool Delete() {
    mounted = !(umount2(path.c_str(), MNT_DETACH) == 0 && rmdir(path.c_str()) == 0);
    return !mounted;
  }
  // A new folder at the same path, on a disk of its own again.
  bool MakeAgain(const char* size) {
    mounted = mkdir(path.c_str(), 0755) == 0 &&
              mount("zv-small", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    return mounted;
  }
  QStringList Files() const { return QDir(QString::fromStdString(path)).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

// Feeds loud sound and waits until the window has handled all of it. A busy
// PipeWire may slip silence in, which holds the last of the sound back in an
// unfinished block, or drop a fragment, so a faint mark follows the sound
// until the window has seen it: the server keeps order, so by then whatever
// of the sound it passed on has been handled.
void FeedHandled(PulseServer& server, const Journal& journal, size_t bytes) {
  const size_t from = journal.bytes.size();
  const uint8_t loud = Constant(100, 1).front();
  const uint8_t mark = Constant(4, 1).front();
  auto handled = [&](uint8_t value) {
    return static_cast<size_t>(
        std::count(journal.bytes.begin() + static_cast<long>(from), journal.bytes.end(), value));
  };
  std::jthread writer([&](std::stop_token stop) {
    server.WritePaced(Constant(100, bytes));
    while (!stop.stop_requested()) server.WritePaced(Constant(4, 160));
  });
  // The previous feed's mark may still be on its way.
  auto markAfterSound = [&] {
    auto sound = std::find(journal.bytes.begin() + static_cast<long>(from), journal.bytes.end(), loud);
    return std::find(sound, journal.bytes.end(), mark) != journal.bytes.end();
  };
  ASSERT_TRUE(WaitUntil(markAfterSound, 20000)) << "the sound never reached the window";
  ASSERT_GE(handled(loud), bytes - bytes / 16) << "of " << journal.bytes.size() - from << " bytes handled";
}

}  // namespace

// The folder fills up mid-segment, goes away and comes back at its path,
// then refuses writes altogether: what fit is kept, each outage is told
// once, the status line says whether anything is being recorded, and
// recording comes back by itself as soon as the folder takes writes again.
TEST(MonitorSound, FolderFaultsAreToldOnceAndRecoveredFrom) {
  PulseServer server;
  SmallFolder folder("128k");
  if (!folder.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";
  BoxCatcher boxes;
  auto form = StartForm();
  form->SpinEdit1->SetText("100");
  Journal journal(form.get());
  // Leave about 24 kB free.
  {
    std::ofstream filler("filler");
    filler << std::string(104 * 1024, 'f');
  }
  form->Button1Click(nullptr);
  ASSERT_TRUE(form->Recording());
  const size_t from = journal.levels.size();
  FeedHandled(server, journal, 40 * 1024);
  const size_t to = journal.levels.size();
  journal.ticks.clear();
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts, QStringList{"Не удалось сохранить запись в файл 1.wav."});
  const std::vector<uint8_t> kept = ReadSound("1.wav");
  const std::vector<uint8_t> segment = journal.Blocks(from, to);
  EXPECT_GT(kept.size(), 8u * 1024) << "what fit before the folder filled was lost";
  EXPECT_LT(kept.size(), segment.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), segment.begin())) << "the kept part is not the segment's start";
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания") << "nothing is being recorded";
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 1) << "the same episode told twice";

  // Room again: the next tick records with no help.
  QFile::remove("filler");
  form->Timer3Timer(nullptr);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");

  // The folder goes away mid-segment: a new outage, told once.
  FeedHandled(server, journal, 4 * 1024);
  ASSERT_TRUE(folder.Delete());
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts, (QStringList{"Не удалось сохранить запись в файл 1.wav.",
                                      "Не удалось сохранить запись в файл 2.wav."}));
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания") << "nothing can be saved";
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 2);
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");

  // Made again at the same path: the next tick records there.
  ASSERT_TRUE(folder.MakeAgain("128k"));
  form->Timer3Timer(nullptr);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  FeedHandled(server, journal, 8 * 1024);
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(SavedCount, 2);
  EXPECT_EQ(folder.Files(), QStringList{"2.wav"});
  EXPECT_GE(ReadSound(QString::fromStdString(folder.path + "/2.wav")).size(), 7u * 1024);

  // Read-only: the recorder is closed by stop, the folder turns read-only,
  // and start cannot begin a segment.
  form->Button7Click(nullptr);
  ASSERT_TRUE(folder.Remount(true));
  form->Button1Click(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 3);
  EXPECT_EQ(boxes.texts.back(), "Не удалось начать запись.");
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 3);
  ASSERT_TRUE(folder.Remount(false));
  form->Timer3Timer(nullptr);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  FeedHandled(server, journal, 4 * 1024);
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 3);
  CloseForm(form.get());
  EXPECT_EQ(folder.Files(), (QStringList{"2.wav", "3.wav"}));
}

// Killed mid-segment, the program leaves nothing in its folder.
TEST(MonitorSound, KilledMidSegmentLeavesNothing) {
  PulseServer server;
  InTempDir dir;
  const std::string folder = dir.dir.path().toStdString();
  pid_t pid = -1;
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    char* argv[] = {const_cast<char*>(ZV_PROGRAM), nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_EQ(posix_spawn(&pid, ZV_PROGRAM, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The first tick, 10 s after start, opens the recorder: its unnamed file
  // shows among the process's descriptors.
  auto recording = [&] {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      found = found || std::string(target).rfind(folder + "/", 0) == 0;
    }
    closedir(d);
    return found;
  };
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    while (!stop) server.WritePaced(Constant(100, 800));
  });
  const bool started = WaitUntil(recording, 30000);
  if (started) {
    Pump(1000);  // some of the segment written
  }
  // The writer ends while the program still reads: a server whose pipe
  // source stops without a reader would block it for good.
  stop = true;
  writer.join();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(started) << "the program never recorded";
  EXPECT_TRUE(dir.Files().isEmpty()) << dir.Files().join(", ").toStdString();
}
