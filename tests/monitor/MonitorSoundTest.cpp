// The whole window against a private sound server: levels of real blocks,
// the volume binding and reduction seen from pactl, a saved segment read
// back, and the start-up without any server.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QFile>
#include <cstdlib>

#include "MonitorTestSupport.h"
#include "support/PulseServer.h"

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
  while (form->Timer1->Enabled()) {
    Feed(server, Constant(127, 160));
  }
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
  // The recorder's stream is a second capture stream beside the meter's.
  if (server.SecondCaptureStreamStarves()) GTEST_SKIP() << "a second capture stream starves on PipeWire";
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

// The server going away: no crash, no hang, one box, and the meter stops
// as after a failed re-queue.
TEST(MonitorSound, ServerGoingAway) {
  auto server = std::make_unique<PulseServer>();
  InTempDir dir;
  BoxCatcher boxes;
  auto form = StartForm();
  form->Button1Click(nullptr);
  Feed(*server, Constant(10, 2048));
  ASSERT_TRUE(boxes.texts.isEmpty());
  server->Stop();
  EXPECT_TRUE(WaitUntil([&] { return boxes.texts.size() == 1; }, 10000));
  Pump(300);
  EXPECT_EQ(boxes.texts, QStringList{"Ошибка работы с буфером данных."}) << "by itself: one box";
  form->Timer3Timer(nullptr);  // the recorder fails quietly
  EXPECT_EQ(boxes.texts.size(), 1);
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  // The user moving the slider now learns that the volume cannot be set.
  QTest::keyClick(form->TrackBar1, Qt::Key_Down);
  Pump(100);
  EXPECT_EQ(boxes.texts.size(), 2);
  CloseForm(form.get());
}
