// SPDX-License-Identifier: GPL-3.0-or-later
// The main window against a scriptable multimedia layer: start-up failures,
// metering faults, the reduction arithmetic, the shutdown and the segment
// recorder's decisions.
#include <gtest/gtest.h>

#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FakeMmsystem.h"
#include "MonitorTestSupport.h"
#include "support/Wait.h"

using namespace zvtest;

namespace {

std::vector<uint8_t> Block(uint8_t value) { return std::vector<uint8_t>(1024, value); }
// A block whose peak gives this level (level 73 needs peak 94, and so on).
std::vector<uint8_t> PeakBlock(int peak) { return Block(peak >= 128 ? 0 : static_cast<uint8_t>(128 + peak)); }

void Feed(TForm1*, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(fake::Deliver(bytes)) << "no block queued";
  Pump();
}

std::vector<std::string> Since(size_t from) {
  auto& log = fake::S().mciLog;
  return std::vector<std::string>(log.begin() + static_cast<long>(from), log.end());
}

class MonitorFake : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

}  // namespace

// Each failing start-up step: one box with its message, the window still
// comes up, and closing runs every release step without another box.
TEST_F(MonitorFake, StartupFailureTable) {
  struct Row {
    const char* message;
    std::function<void()> fail;
    int sliderMax, sliderPos;
    DWORD controlId;
  };
  const std::vector<Row> rows = {
      {"Не найдено устройств ввода", [] { fake::S().waveDevs = 0; }, 10, 0, 0},
      {"Невозможно открыть устройство ввода", [] { fake::S().openResult = MMSYSERR_ALLOCATED; }, 10, 0, 0},
      {"Невозможно создать буфер чтения данных", [] { fake::S().prepareResult = MMSYSERR_NOMEM; }, 10, 0, 0},
      {"Невозможно начать чтение данных", [] { fake::S().startResult = MMSYSERR_ERROR; }, 10, 0, 0},
      {"Ошибка работы с буфером данных", [] { fake::S().addBufferResults = {WAVERR_UNPREPARED}; }, 10, 0, 0},
      {"Микшеры не найден", [] { fake::S().mixerDevs = 0; }, 10, 0, 0},
      {"Не найден микшер по умолчанию", [] { fake::S().getIdResult = MMSYSERR_BADDEVICEID; }, 10, 0, 0},
      {"Не удается открыть миксер по умолчанию", [] { fake::S().mixerOpenResult = MMSYSERR_ALLOCATED; }, 10, 0, 0},
      {"Ошибка определения параметров микшера", [] { fake::S().lineInfoResult = MIXERR_INVALLINE; }, 10, 0, 0},
      {"Не установить контроль над микшером", [] { fake::S().lineControlsResult = MIXERR_INVALCONTROL; }, 10, 0, 0},
      {"Ошибка чтения данных микшера", [] { fake::S().getDetailsResult = MMSYSERR_ERROR; }, 65535, 0, 7},
      {nullptr, [] { fake::S().volume = 40000; }, 65535, 25535, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message ? row.message : "no failure");
    fake::Reset();
    row.fail();
    BoxCatcher boxes;
    auto form = StartForm();
    if (row.message) {
      ASSERT_EQ(boxes.texts, QStringList{QString::fromUtf8(row.message) + "."});
      EXPECT_EQ(boxes.captions.front(), Application->Title());
    } else {
      EXPECT_TRUE(boxes.texts.isEmpty());
    }
    form->show();
    Pump();
    EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
    EXPECT_EQ(SavedCount, 0);
    EXPECT_EQ(form->Timer1->Interval(), 2000u);
    EXPECT_FALSE(form->Timer1->Enabled());
    EXPECT_TRUE(form->Timer3->Enabled());
    EXPECT_EQ(form->Gauge1->Progress(), 0);
    EXPECT_EQ(form->TrackBar1->Min(), 0);
    EXPECT_EQ(form->TrackBar1->Max(), row.sliderMax);
    EXPECT_EQ(form->TrackBar1->Position(), row.sliderPos);
    EXPECT_EQ(form->VolumeControlID(), row.controlId);
    EXPECT_TRUE(fake::S().writes.empty()) << "start-up writes no volume";

    fake::S().calls.clear();
    CloseForm(form.get());
    EXPECT_TRUE(boxes.texts.size() <= 1) << "the shutdown reports nothing";
    const std::vector<std::string> release = {"waveInReset", "waveInUnprepareHeader", "waveInClose", "mixerClose"};
    std::vector<std::string> made;
    for (auto& c : fake::S().calls)
      if (std::find(release.begin(), release.end(), c) != release.end()) made.push_back(c);
    EXPECT_EQ(made, release);
  }
}

// Blocks that were not filled count as silence and are still queued again;
// MaxLevel only rises.
TEST_F(MonitorFake, BlocksAndMaxLevel) {
  auto form = StartForm();
  Feed(form.get(), PeakBlock(64));
  EXPECT_EQ(form->Gauge1->Progress(), 50);
  EXPECT_EQ(MaxLevel, 50);
  Feed(form.get(), {0});  // one byte only: not read
  EXPECT_EQ(form->Gauge1->Progress(), 0);
  Feed(form.get(), {});
  EXPECT_EQ(form->Gauge1->Progress(), 0);
  std::vector<uint8_t> single = Block(128);
  single.back() = 0;
  Feed(form.get(), single);
  EXPECT_EQ(form->Gauge1->Progress(), 100);
  Feed(form.get(), PeakBlock(16));
  EXPECT_EQ(form->Gauge1->Progress(), 12);
  EXPECT_EQ(MaxLevel, 100);
  EXPECT_NE(fake::S().queued, nullptr) << "the block goes back to the device";
}

TEST(LevelArithmetic, PeaksAndLevels) {
  const std::vector<std::pair<int, int>> table = {{0, 0},   {1, 1},   {3, 2},   {16, 12},  {48, 38},
                                                  {64, 50}, {80, 62}, {112, 88}, {127, 99}, {128, 100}};
  for (auto [peak, level] : table) EXPECT_EQ(PeakToLevel(peak), level) << "peak " << peak;
  const uint8_t quiet[] = {128, 128, 129, 127};
  EXPECT_EQ(BlockPeak(quiet, 4), 1);
  const uint8_t extremes[] = {255, 1};
  EXPECT_EQ(BlockPeak(extremes, 1), 127);
  EXPECT_EQ(BlockPeak(extremes, 2), 127);
}

// A failed re-queue is shown once; the gauge keeps the last level and no
// further block arrives.
TEST_F(MonitorFake, RequeueFailureStopsMetering) {
  BoxCatcher boxes;
  fake::S().addBufferResults = {0, MMSYSERR_NODRIVER};
  auto form = StartForm();
  Feed(form.get(), PeakBlock(94));
  EXPECT_EQ(boxes.texts, QStringList{"Ошибка работы с буфером данных."});
  EXPECT_EQ(form->Gauge1->Progress(), 73);
  EXPECT_FALSE(fake::Deliver(PeakBlock(10)));
}

// The reduction and restore formulas with their 32-bit truncation, and the
// fall-back when the reduction setting leaves no divisor.
TEST_F(MonitorFake, ReductionArithmeticTable) {
  struct Row {
    DWORD start;
    const char* reduceAt;
    const char* restoreAt;
    std::vector<DWORD> writes;
  };
  const std::vector<Row> rows = {
      {65535, "80", "80", {13107, 65535}},  // the worked example
      {50001, "80", "80", {10000, 50000}},
      {65535, "50", "50", {32767, 65534}},
      {65535, "80", "50", {13107, 26214}},  // the setting in force at restore time
      {4, "80", "80", {0}},                 // 0 comes back as 0: nothing to write
      {65535, "0", "0", {}},                // nothing changes, nothing written
      {65535, "100", "100", {0, 65535}},    // no divisor: back to where it began
      {50000, "100", "150", {0, 50000}},    // negative divisor: the same
      {32768, "-50", "0", {}},              // a negative reduction raises nothing
      {65535, "-1", "0", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.start) + " at " + row.reduceAt + "/" + row.restoreAt);
    fake::Reset();
    fake::S().volume = row.start;
    auto form = StartForm();
    form->SpinEdit2->SetText(row.reduceAt);
    Feed(form.get(), PeakBlock(94));  // level 73 above the threshold 50
    EXPECT_TRUE(form->Timer1->Enabled());
    EXPECT_TRUE(form->Reduced());
    EXPECT_EQ(form->TrackBar1->Max() - form->TrackBar1->Position(), static_cast<int>(fake::S().volume))
        << "the slider follows the mixer";
    Feed(form.get(), PeakBlock(127));  // holding: loud blocks change nothing
    const size_t writesWhileHolding = fake::S().writes.size();
    form->Timer1Timer(nullptr);  // the hold ends
    form->SpinEdit2->SetText(row.restoreAt);
    Feed(form.get(), PeakBlock(64));  // level 50: equal to the threshold, no restore
    EXPECT_TRUE(form->Reduced());
    EXPECT_EQ(fake::S().writes.size(), writesWhileHolding);
    Feed(form.get(), PeakBlock(10));  // quiet
    EXPECT_FALSE(form->Reduced());
    EXPECT_EQ(fake::S().writes, row.writes);
    CloseForm(form.get());
  }
}

TEST_F(MonitorFake, ThresholdEdges) {
  {
    auto form = StartForm();
    Feed(form.get(), PeakBlock(64));  // level 50 = threshold: no reduction
    EXPECT_FALSE(form->Reduced());
    form->SpinEdit1->SetText("100");
    Feed(form.get(), PeakBlock(128));  // level 100 never exceeds 100
    EXPECT_FALSE(form->Reduced());
    EXPECT_TRUE(fake::S().writes.empty());
    CloseForm(form.get());
  }
  fake::Reset();
  {
    auto form = StartForm();
    form->SpinEdit1->SetText("0");
    Feed(form.get(), PeakBlock(1));  // level 1 reduces at threshold 0
    EXPECT_TRUE(form->Reduced());
    form->Timer1Timer(nullptr);
    Feed(form.get(), PeakBlock(0));  // nothing is below 0: stays reduced
    Feed(form.get(), PeakBlock(127));
    EXPECT_TRUE(form->Reduced());
    EXPECT_EQ(fake::S().writes, std::vector<DWORD>{13107});
  }
}

// Hold 0 keeps the volume down until a non-zero hold is set, which then
// runs in full.
TEST_F(MonitorFake, HoldDelayChanges) {
  struct Case {
    const char* what;
    bool first;                           // set before the loud block, else after it
    std::function<void(TForm1*)> change;  // of the hold field
    bool holding;                         // Timer1 still runs after it
  };
  const std::vector<Case> cases = {
      // No hold at all: nothing to wait for, or the volume would stay down
      // for good.
      {"hold 0", true, [](TForm1* f) { f->SpinEdit3->SetText("0"); }, false},
      {"hold below 0", true, [](TForm1* f) { f->SpinEdit3->SetText("-3"); }, false},
      {"a running hold set to 0", false,
       [](TForm1* f) {
         ASSERT_TRUE(f->Timer1->Enabled());
         f->SpinEdit3->SetText("0");
       },
       false},
      // Another delay restarts the running hold, which then ends by itself.
      {"a running hold set to 100 ms", false,
       [](TForm1* f) {
         f->SpinEdit3->SetText("1");
         EXPECT_EQ(f->Timer1->Interval(), 100u);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    auto form = StartForm();
    if (c.first) c.change(form.get());
    Feed(form.get(), PeakBlock(94));
    ASSERT_TRUE(form->Reduced());
    if (!c.first) c.change(form.get());
    EXPECT_EQ(form->Timer1->Enabled(), c.holding);
    EXPECT_TRUE(WaitUntil([&] { return !form->Timer1->Enabled(); }));
    Feed(form.get(), PeakBlock(0));
    EXPECT_FALSE(form->Reduced()) << "the first quiet block after the hold gives the volume back";
    EXPECT_EQ(fake::S().writes, (std::vector<DWORD>{13107, 65535}));
  }
}

// The slider and the volume follow each other without a loop.
TEST_F(MonitorFake, SliderBinding) {
  auto form = StartForm();
  fake::ExternalVolume(30000);
  Pump();
  EXPECT_EQ(form->TrackBar1->Position(), 65535 - 30000);
  EXPECT_TRUE(fake::S().writes.empty()) << "a change made elsewhere is not written back";
  form->TrackBar1->SetPosition(1000);
  Pump();
  EXPECT_EQ(fake::S().writes, std::vector<DWORD>{64535});
  EXPECT_EQ(form->TrackBar1->Position(), 1000);
  fake::S().calls.clear();
  TMessage other{MM_MIXM_CONTROL_CHANGE, 0, 99, 0};
  form->HandleMixerControlChange(other);
  EXPECT_EQ(fake::Count("mixerGetControlDetailsA"), 0) << "another control is ignored";
}

// Closing while reduced gives the volume back before the mixer closes; the
// block handed back by the reset is measured as silence and not queued.
TEST_F(MonitorFake, ShutdownRestoresAndReleases) {
  auto form = StartForm();
  Feed(form.get(), PeakBlock(94));
  ASSERT_TRUE(form->Reduced());
  ASSERT_EQ(fake::S().volume, 13107u);
  const int32_t max = MaxLevel;
  fake::S().calls.clear();
  CloseForm(form.get());
  EXPECT_EQ(fake::S().volume, 65535u);
  auto& calls = fake::S().calls;
  auto set = std::find(calls.begin(), calls.end(), "mixerSetControlDetails");
  auto close = std::find(calls.begin(), calls.end(), "mixerClose");
  ASSERT_NE(set, calls.end());
  EXPECT_LT(set, close);
  EXPECT_EQ(std::count(close, calls.end(), "mixerGetControlDetailsA"), 0) << "no mixer call after the close";
  EXPECT_EQ(fake::Count("waveInAddBuffer"), 0) << "nothing queued once closing";
  EXPECT_EQ(form->Gauge1->Progress(), 0);
  EXPECT_EQ(MaxLevel, max);
  EXPECT_EQ(form->WaveHdr().lpData, nullptr);
}

// Without a bound volume control the meter goes on and the volume
// features stay quiet instead of stopping it with an error.
TEST_F(MonitorFake, NoVolumeControlKeepsMetering) {
  fake::S().lineControlsResult = MIXERR_INVALCONTROL;
  BoxCatcher boxes;
  auto form = StartForm();
  ASSERT_EQ(boxes.texts.size(), 1);
  fake::S().calls.clear();
  Feed(form.get(), PeakBlock(127));
  Feed(form.get(), PeakBlock(0));
  form->TrackBar1->SetPosition(5);
  Pump();
  EXPECT_EQ(boxes.texts.size(), 1);
  EXPECT_EQ(fake::Count("mixerGetControlDetailsA") + fake::Count("mixerSetControlDetails"), 0);
  EXPECT_TRUE(fake::Deliver(PeakBlock(3))) << "metering goes on";
}

namespace {

// A recorder that behaves like the real one as far as the window can tell:
// a save writes a file only while something is recorded, and never over a
// name that exists.
struct FakeRecorder {
  bool open = false, recording = false;
  MCIERROR saveError = 0, recordError = 0;
  // Runs before a save, as another program taking the name would.
  std::function<void(const std::string& name)> beforeSave;
  FakeRecorder() {
    fake::S().mci = [this](const std::string& t) -> MCIERROR {
      if (t.rfind("OPEN ", 0) == 0) {
        if (open) return MCIERR_DUPLICATE_ALIAS;
        open = true;
        return 0;
      }
      if (!open) return MCIERR_INVALID_DEVICE_NAME;
      if (t.rfind("RECORD", 0) == 0) {
        if (recordError) return recordError;
        recording = true;
      }
      if (t.rfind("STOP", 0) == 0) recording = false;
      if (t.rfind("close", 0) == 0) open = recording = false;
      if (t.rfind("save mysound ", 0) == 0) {
        if (beforeSave) beforeSave(t.substr(13));
        QFile f(QString::fromStdString(t.substr(13)));
        if (f.exists()) return MCIERR_FILE_NOT_SAVED;
        if (saveError && saveError != MCIERR_FILE_WRITE) return saveError;
        f.open(QIODevice::WriteOnly);
        return saveError;
      }
      return 0;
    };
  }
};

const std::vector<std::string> kOpen = {
    "OPEN NEW TYPE WAVEAUDIO ALIAS mysound",
    "SET mysound TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000",
    "RECORD mysound"};

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

// One tick's outcome by the running maximum M and the threshold T.
TEST_F(MonitorFake, SegmentTickTable) {
  const std::vector<std::string> save = {"STOP mysound", "save mysound 1.wav", "close mysound "};
  const std::vector<std::string> discard = {"STOP mysound", "close mysound "};
  struct Row {
    int m;
    const char* t;
    std::vector<std::string> commands;
    int saved;
    int maxAfter;
  };
  const std::vector<Row> rows = {
      {73, "50", Cat({save, kOpen, discard, kOpen}), 1, 0},
      {5, "0", Cat({save, kOpen}), 1, 0},
      {50, "50", {}, 0, 50},
      {0, "0", {}, 0, 0},
      {10, "50", Cat({discard, kOpen}), 0, 0},  // the new segment starts from 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("M " + std::to_string(row.m) + " T " + row.t);
    fake::Reset();
    InTempDir dir;
    FakeRecorder recorder;
    auto form = StartForm();
    form->Button1Click(nullptr);
    EXPECT_EQ(form->Label8->Caption(), "режим записи");
    form->SpinEdit4->SetText(row.t);
    MaxLevel = row.m;
    const size_t from = fake::S().mciLog.size();
    form->Timer3Timer(nullptr);
    EXPECT_EQ(Since(from), row.commands);
    EXPECT_EQ(SavedCount, row.saved);
    EXPECT_EQ(form->Label7->Caption(), QString::number(row.saved));
    EXPECT_EQ(MaxLevel, row.maxAfter);
    EXPECT_EQ(dir.Files().contains("1.wav"), row.saved == 1);
    EXPECT_TRUE(recorder.recording);
    EXPECT_EQ(form->Label8->Caption(), "режим записи");
    EXPECT_EQ(form->Timer3->Interval(), 10000u);
  }
}

// Files already in the folder keep their names: numbering climbs past them,
// and only files really written are counted.
TEST_F(MonitorFake, NumberingAndCounting) {
  InTempDir dir;
  for (const char* name : {"1.wav", "2.wav", "4.wav"}) QFile(name).open(QIODevice::WriteOnly);
  FakeRecorder recorder;
  auto form = StartForm();
  MaxLevel = 90;
  form->Timer3Timer(nullptr);  // the first tick: nothing was being recorded
  EXPECT_EQ(SavedCount, 0);
  EXPECT_EQ(form->Label7->Caption(), "0");
  EXPECT_TRUE(recorder.recording) << "the first tick still opens the recorder";
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  for (const char* expected : {"3.wav", "5.wav"}) {
    MaxLevel = 90;
    form->Timer3Timer(nullptr);
    EXPECT_EQ(form->Edit2->Text(), expected);
  }
  EXPECT_EQ(SavedCount, 2);
  EXPECT_EQ(form->Label7->Caption(), "2");
  EXPECT_EQ(dir.Files(), (QStringList{"1.wav", "2.wav", "3.wav", "4.wav", "5.wav"}));
}

// A save that fails is reported once, names its file and counts nothing.
TEST_F(MonitorFake, FailedSaveIsReported) {
  InTempDir dir;
  FakeRecorder recorder;
  recorder.saveError = MCIERR_FILE_NOT_SAVED;
  BoxCatcher boxes;
  auto form = StartForm();
  form->Button1Click(nullptr);
  boxes.whileOpen = [&](QMessageBox*) {
    // Another failing save while the box is open brings no second box.
    MaxLevel = 90;
    form->Timer3Timer(nullptr);
    Pump(20);
  };
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  Pump(50);
  ASSERT_EQ(boxes.texts.size(), 1);
  EXPECT_TRUE(boxes.texts.front().contains("1.wav")) << boxes.texts.front().toStdString();
  EXPECT_EQ(SavedCount, 0);
  EXPECT_EQ(form->Label7->Caption(), "0");
  recorder.saveError = 0;
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  EXPECT_EQ(SavedCount, 1);
  EXPECT_EQ(form->Edit2->Text(), "1.wav") << "a failed save takes no number";
}

// Stop means stopped: ticks keep the recorder closed until start.
TEST_F(MonitorFake, StopAndStart) {
  InTempDir dir;
  FakeRecorder recorder;
  auto form = StartForm();
  form->Button1Click(nullptr);
  form->Button7Click(nullptr);
  EXPECT_FALSE(recorder.open);
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  for (int m : {10, 90}) {
    MaxLevel = m;
    form->Timer3Timer(nullptr);
    EXPECT_FALSE(recorder.open);
    EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  }
  EXPECT_EQ(SavedCount, 0);
  form->Button1Click(nullptr);
  EXPECT_TRUE(recorder.recording);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  const size_t from = fake::S().mciLog.size();
  form->Button1Click(nullptr);
  EXPECT_TRUE(Since(from).empty()) << "start while recording leaves the segment alone";
}

// Closing keeps a segment that already qualifies and drops a quiet one; a
// save that fails then is told on standard error, not in a box, and no tick
// after the close begins a segment.
TEST_F(MonitorFake, CloseWhileRecording) {
  struct Row {
    int m;
    MCIERROR saveError;
    bool file;
    const char* told;
  };
  const Row rows[] = {
      {90, 0, true, ""},
      {10, 0, false, ""},
      {90, MCIERR_FILE_NOT_SAVED, false, "Не удалось сохранить запись в файл 1.wav.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.m);
    fake::Reset();
    InTempDir dir;
    FakeRecorder recorder;
    recorder.saveError = row.saveError;
    BoxCatcher boxes;
    auto form = StartForm();
    form->Button1Click(nullptr);
    MaxLevel = row.m;
    ::testing::internal::CaptureStderr();
    CloseForm(form.get());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.told);
    EXPECT_FALSE(recorder.open);
    EXPECT_EQ(dir.Files().contains("1.wav"), row.file);
    const size_t from = fake::S().mciLog.size();
    MaxLevel = 90;
    form->Timer3Timer(nullptr);
    Pump(20);
    EXPECT_TRUE(Since(from).empty());
    EXPECT_TRUE(boxes.texts.isEmpty());
  }
}

// A tick that reads a length of 0 stops the segments; the first positive
// reading afterwards arms the timer with it at once. Other changes wait for
// the next tick.
TEST_F(MonitorFake, SegmentLengthZeroThenPositive) {
  struct Row {
    const char* atTick;
    std::vector<const char*> typed;
    uint32_t interval;
  };
  const std::vector<Row> rows = {
      {"", {}, 0},
      {"0", {"5"}, 5000},
      {"", {"", "0", "5"}, 5000},
      {"0", {"-3", "12a", "+"}, 0},
      {"0", {"0x5", "7"}, 5000},
      {"0", {"1", "0", "2"}, 1000},
      {"3", {"7"}, 3000},
      {"-1", {}, 0},  // a negative length pauses like 0
      {"-1", {"2"}, 2000},
      {"-1000", {"-5", "1"}, 1000},
      // Milliseconds no timer counts: paused, and a valid length re-arms.
      {"2147484", {}, 0},
      {"2147484", {"2"}, 2000},
      {"4294968", {}, 0},  // would wrap to 704 ms in 32 bits
      {"2147483", {}, 2147483000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("tick reads '") + row.atTick + "'");
    fake::Reset();
    InTempDir dir;
    FakeRecorder recorder;
    auto form = StartForm();
    form->SpinEdit5->SetText(row.atTick);
    form->Timer3Timer(nullptr);
    form->Button1Click(nullptr);
    for (const char* text : row.typed) form->SpinEdit5->SetText(text);
    EXPECT_EQ(form->Timer3->Interval(), row.interval);
    EXPECT_TRUE(form->Timer3->Enabled());
    EXPECT_EQ(form->Timer3->IsRunning(), row.interval != 0);
  }
}

// Each new segment starts MaxLevel from 0: sound before start and the peak
// of a discarded segment count for nothing, and a loud block in the
// segment is what saves it.
TEST_F(MonitorFake, MaxLevelCoversTheSegmentBeingRecorded) {
  InTempDir dir;
  FakeRecorder recorder;
  auto form = StartForm();
  form->SpinEdit1->SetText("100");  // keep the volume out of it
  Feed(form.get(), PeakBlock(94));  // level 73 before start
  form->Button1Click(nullptr);
  EXPECT_EQ(MaxLevel, 0);
  Feed(form.get(), PeakBlock(10));
  form->Timer3Timer(nullptr);  // quiet: discarded, not saved
  EXPECT_EQ(SavedCount, 0);
  form->SpinEdit4->SetText("100");
  Feed(form.get(), PeakBlock(94));
  form->Timer3Timer(nullptr);  // 73 < 100: discarded
  form->SpinEdit4->SetText("50");
  Feed(form.get(), PeakBlock(10));
  form->Timer3Timer(nullptr);  // the discarded peak does not save this one
  EXPECT_EQ(SavedCount, 0);
  Feed(form.get(), PeakBlock(94));
  form->Timer3Timer(nullptr);
  EXPECT_EQ(SavedCount, 1);
  EXPECT_EQ(MaxLevel, 0);
  // The equal case still runs on undecided, keeping its maximum.
  Feed(form.get(), PeakBlock(64));
  const size_t from = fake::S().mciLog.size();
  form->Timer3Timer(nullptr);
  EXPECT_TRUE(Since(from).empty());
  EXPECT_EQ(MaxLevel, 50);
}

// A start that fails is told once per episode, the status line says what
// is true, and the first tick that can record again does so by itself.
TEST_F(MonitorFake, FailedStartIsToldOnceAndRecovers) {
  InTempDir dir;
  FakeRecorder recorder;
  recorder.recordError = MCIERR_FILE_WRITE;
  BoxCatcher boxes;
  auto form = StartForm();
  form->Button1Click(nullptr);
  boxes.whileOpen = [&](QMessageBox*) {
    form->Timer3Timer(nullptr);  // fails again while the box is open
    Pump(20);
  };
  Pump(50);
  for (int i = 0; i < 3; ++i) {
    MaxLevel = i == 1 ? 90 : 0;
    form->Timer3Timer(nullptr);
    Pump(20);
  }
  EXPECT_EQ(boxes.texts, QStringList{"Не удалось начать запись."});
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  EXPECT_EQ(SavedCount, 0);
  recorder.recordError = 0;
  form->Timer3Timer(nullptr);
  EXPECT_TRUE(recorder.recording);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  // A new fault is a new episode.
  recorder.recordError = MCIERR_FILE_WRITE;
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts.size(), 2);
}

// Every outage of the folder is told once, however the one before it ended:
// after the recorder has worked again, the next failure is news.
TEST_F(MonitorFake, EveryOutageIsToldOnce) {
  const QString start = "Не удалось начать запись.";
  auto save = [](int n) { return QStringLiteral("Не удалось сохранить запись в файл %1.wav.").arg(n); };
  struct Step {
    MCIERROR saveError, recordError;
    int maxLevel;
    const char* status;  // after the tick
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    QStringList boxes;
  };
  const Step full = {MCIERR_FILE_WRITE, MCIERR_FILE_WRITE, 90, "режим ожидания"};
  const Step gone = {MCIERR_FILE_NOT_SAVED, MCIERR_FILE_WRITE, 90, "режим ожидания"};
  const Step refused = {0, MCIERR_FILE_WRITE, 0, "режим ожидания"};
  const Step quietOk = {0, 0, 0, "режим записи"};
  const Step loudOk = {0, 0, 90, "режим записи"};
  const std::vector<Row> rows = {
      {"full, room, gone", {full, refused, quietOk, gone, gone, refused}, {save(1), save(2)}},
      {"gone, nothing recorded, refused", {gone, gone, refused}, {save(1)}},
      {"gone, room, refused", {gone, refused, quietOk, refused, refused}, {save(1), start}},
      {"full, saved, full", {full, quietOk, loudOk, full, refused}, {save(1), save(3)}},
      {"refused, room, gone", {refused, quietOk, gone, quietOk, refused}, {start, save(1), start}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::Reset();
    InTempDir dir;
    FakeRecorder recorder;
    BoxCatcher boxes;
    auto form = StartForm();
    form->Button1Click(nullptr);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      recorder.saveError = step.saveError;
      recorder.recordError = step.recordError;
      MaxLevel = step.maxLevel;
      form->Timer3Timer(nullptr);
      Pump(20);
      EXPECT_EQ(form->Label8->Caption(), step.status) << "step " << i;
    }
    EXPECT_EQ(boxes.texts, row.boxes);
    CloseForm(form.get());
  }
}

// The folder took only the first part of a loud segment: that part is kept
// and counted, told once, and the start it then refuses brings no box more.
TEST_F(MonitorFake, PartlyWrittenSegmentIsKeptAndTold) {
  InTempDir dir;
  FakeRecorder recorder;
  BoxCatcher boxes;
  auto form = StartForm();
  form->Button1Click(nullptr);
  recorder.saveError = MCIERR_FILE_WRITE;
  recorder.recordError = MCIERR_FILE_WRITE;
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  Pump(50);
  form->Timer3Timer(nullptr);
  Pump(50);
  EXPECT_EQ(boxes.texts, QStringList{"Не удалось сохранить запись в файл 1.wav."});
  EXPECT_EQ(SavedCount, 1);
  EXPECT_TRUE(dir.Files().contains("1.wav"));
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  recorder.saveError = recorder.recordError = 0;
  form->Timer3Timer(nullptr);
  EXPECT_EQ(form->Label8->Caption(), "режим записи");
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  EXPECT_EQ(form->Edit2->Text(), "2.wav");
  EXPECT_EQ(boxes.texts.size(), 1);
}

// Another program takes the name between the look and the save: the
// segment goes to the next free number.
TEST_F(MonitorFake, NameTakenMeanwhileMovesOn) {
  InTempDir dir;
  FakeRecorder recorder;
  recorder.beforeSave = [](const std::string& name) {
    if (name == "1.wav" || name == "2.wav") QFile(QString::fromStdString(name)).open(QIODevice::WriteOnly);
  };
  BoxCatcher boxes;
  auto form = StartForm();
  form->Button1Click(nullptr);
  MaxLevel = 90;
  form->Timer3Timer(nullptr);
  Pump(20);
  EXPECT_EQ(form->Edit2->Text(), "3.wav");
  EXPECT_EQ(SavedCount, 1);
  EXPECT_TRUE(boxes.texts.isEmpty());
}
