// SPDX-License-Identifier: GPL-3.0-or-later
// The mixer against a private sound server: the records as the program
// fills them, exact reads and writes on the server's scale, the balance of
// the channels, and which changes are (and are not) posted to the window.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mmsystem/mmsystem.h"
#include "support/Connection.h"
#include "support/LogCapture.h"
#include "support/Pactl.h"
#include "support/PulseServer.h"
#include "support/Wait.h"
#include "volume/VolumeCache.h"

// Every flock and fsync of this binary is counted where the window's
// thread makes it: the window must never wait on the state file.
namespace {
// Drives the mixer calls as a window of the program would and checks them from outside through
// pactl on a private server. The fixture shares one server among its tests, and gives each test an
// open mixer, the ids of its line and volume control, and a window that reads the volume at each
// notice it gets. Writes are flushed before pactl looks, and changes from outside are waited for
// by pumping messages. To show that a notice did not come, a test makes one more change and waits
// for that one's notice. The flock and fsync wrappers count the calls made on the thread stored
// here.
std::atomic<pthread_t> g_windowThread{};
// Atomic because flock and fsync may be called from several threads, while the test resets and
// reads the count on its own.
std::atomic<int> g_fileCallsOnWindowThread{0};
void Count() {
  if (pthread_equal(pthread_self(), g_windowThread.load())) ++g_fileCallsOnWindowThread;
}
}  // namespace

// Defined in the test program, this is found before the C library's function of the same name, so
// calls to flock pass through here, are counted and then go on to the real one.
extern "C" int flock(int fd, int operation) {
  Count();
  // RTLD_NEXT looks for the name after this program in the search order; calling flock by name
  // would come straight back here. The static keeps the address, so the lookup is made once, even
  // with several threads calling.
  static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

// Works as flock above does: count, then hand over to the next definition and return its result.
extern "C" int fsync(int fd) {
  Count();
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

using zv::mixer::ValueToVolume;
using zv::mixer::VolumeToValue;
using zvtest::PulseServer;
using zvtest::PumpUntil;

// These three values are used in requests that the mixer must refuse, in
// MalformedRequestsAreRefused.
constexpr DWORD kMuteControlType = 0x20010002;
constexpr DWORD kHeadphonesComponent = 5;
constexpr DWORD kWaveOutObjectKind = 0x10000000;

// A stopped server is seen by the shared connection a moment later; the
// next suite's calls must not meet the old connection.
void WaitDisconnected() { PumpUntil(zvtest::Disconnected); }

// The raw volume of each channel of a sink by the channel's name, as pactl
// reports it.
std::map<std::string, uint32_t> Channels(const PulseServer& server, const std::string& sink) {
  // Keyed by name so that a test can ask for front-left or front-right without relying on the
  // order in which pactl lists them.
  std::map<std::string, uint32_t> channels;
  for (const zvtest::ChannelVolume& c : zvtest::ParseChannelVolumes(server.Pactl("get-sink-volume " + sink)))
    channels[c.channel] = c.raw;
  return channels;
}

MIXERCONTROLDETAILS Details(DWORD controlId, MIXERCONTROLDETAILS_UNSIGNED* value) {
  MIXERCONTROLDETAILS d;
  // Fields not set below keep this filler, so a call that relied on one of them would meet rubbish
  // and not a helpful zero. The record points at the caller's value, which must stay alive until
  // the call is made.
  std::memset(&d, 0xCD, sizeof d);
  d.cbStruct = sizeof d;
  d.dwControlID = controlId;
  // One channel asks for a single value for the whole line; the mixer refuses 2 here, as
  // MalformedRequestsAreRefused checks.
  d.cChannels = 1;
  d.cMultipleItems = 0;
  d.cbDetails = sizeof *value;
  d.paDetails = value;
  return d;
}

MMRESULT Read(HMIXER mixer, DWORD controlId, DWORD* out) {
  // The value is handed back whatever the result was. If a failed call leaves it alone, the caller
  // sees this marker, which lies above 65535 and so cannot pass for a volume.
  MIXERCONTROLDETAILS_UNSIGNED value{0xDEADBEEF};
  MIXERCONTROLDETAILS d = Details(controlId, &value);
  MMRESULT rc = mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_GETCONTROLDETAILSF_VALUE);
  *out = value.dwValue;
  return rc;
}

// Writes are sent without waiting; the test waits for them to land so
// that an outside observer sees them.
MMRESULT Write(HMIXER mixer, DWORD controlId, DWORD v) {
  MIXERCONTROLDETAILS_UNSIGNED value{v};
  MIXERCONTROLDETAILS d = Details(controlId, &value);
  MMRESULT rc = mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_SETCONTROLDETAILSF_VALUE);
  // A refused write has nothing to wait for, so its code is returned as it is. This lets tests use
  // the same helper with bad handles and with a server that is gone.
  if (rc == MMSYSERR_NOERROR) {
    EXPECT_EQ(zvMixerFlush(mixer, 5000), MMSYSERR_NOERROR);
  }
  return rc;
}

// A window that records the mixer notices it receives, with the value
// read at that moment, as the program's handler does.
struct Notice {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  // Kept beside the value so that a notice whose read failed can be told from one that read a
  // volume.
  MMRESULT readResult;
  DWORD value;
};

class NoticeWindow {
 public:
  // The handler captures this object and looks at controlId_ when a message arrives. The window
  // can therefore be made before the control's id is known, and SetControl gives the id later.
  explicit NoticeWindow(DWORD controlId) : controlId_(controlId) {
    wnd_ = AllocateHWnd([this](TMessage& m) {
      Notice n{m.Msg, m.WParam, m.LParam, 0, 0};
      // The read goes through the handle that came with the message, not one the window was given,
      // so a wrong wParam shows as a failed read. The value is the one in force at delivery, which
      // may already be newer than the change that caused the notice.
      n.readResult = Read(reinterpret_cast<HMIXER>(m.WParam), controlId_, &n.value);
      notices.push_back(n);
    });
  }
  ~NoticeWindow() { DeallocateHWnd(wnd_); }
  // The window's handler holds the address of this object, and a copy would also free the same
  // window twice.
  NoticeWindow(const NoticeWindow&) = delete;
  NoticeWindow& operator=(const NoticeWindow&) = delete;
  HWND Handle() const { return wnd_; }
  void SetControl(DWORD controlId) { controlId_ = controlId; }
  // Looks at the last notice alone; earlier ones stay in the list for Values() to show. A matching
  // notice left from before satisfies it as well, so a test that waits for a value already seen
  // must clear the list or have another value come in between.
  bool WaitForValue(DWORD value) {
    return PumpUntil([&] { return !notices.empty() && notices.back().value == value; });
  }
  std::vector<DWORD> Values() const {
    std::vector<DWORD> v;
    for (const auto& n : notices) v.push_back(n.value);
    return v;
  }
  std::vector<Notice> notices;

 private:
  HWND wnd_;
  DWORD controlId_;
};

// --- the scale conversions, every value ---

TEST(MixerScale, EveryValueReadsBackExactlyAsWritten) {
  // Besides reading back, the volumes must rise strictly. There are 65536 values for 65537
  // volumes, so one volume is left out on the way: 32767 is written as 32767 and 32768 as 32769.
  uint32_t previous = 0;
  for (uint32_t v = 0; v <= 65535; ++v) {
    uint32_t raw = ValueToVolume(v);
    ASSERT_EQ(VolumeToValue(raw), v) << "value " << v << " written as " << raw;
    if (v > 0) {
      ASSERT_GT(raw, previous) << "two values share one server volume at " << v;
    }
    previous = raw;
  }
}

TEST(MixerScale, EndsRoundingAndClamping) {
  struct Case {
    uint32_t in;
    uint32_t out;
  };
  // Rounded, not truncated: truncation gives 65534 for 65534 and 0 for 1.
  for (Case c : std::vector<Case>{{0, 0}, {1, 1}, {32767, 32767}, {32768, 32769}, {65534, 65535}, {65535, 65536},
                                  {65536, 65536}, {70000, 65536}, {0xFFFFFFFF, 65536}})
    EXPECT_EQ(ValueToVolume(c.in), c.out) << "value " << c.in;
  // The way back: 32769 scales to just under 32768.5 and gives 32768. Volumes above 65536, which a
  // server can hold, read as the full 65535.
  for (Case c : std::vector<Case>{{0, 0}, {1, 1}, {32767, 32767}, {32769, 32768}, {65535, 65534}, {65536, 65535},
                                  {65537, 65535}, {98304, 65535}, {0xFFFFFFFF, 65535}})
    EXPECT_EQ(VolumeToValue(c.in), c.out) << "volume " << c.in;
}

// --- against a server ---

class MixerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The connection is shared by the whole process. Waiting for it to drop first keeps this suite
    // from talking to the server of an earlier one.
    WaitDisconnected();
    server_ = new PulseServer(PulseServer::Options{false, false});
  }
  static void TearDownTestSuite() {
    // The server must be gone before the wait, since its end is what makes the connection drop.
    delete server_;
    server_ = nullptr;
    WaitDisconnected();
  }

  // Each test starts with speakers as the default sink at 65536, which reads as 65535, whatever
  // the test before it left. The ids are then found in the order the calls need: the open handle
  // gives the line, the line's id gives the control, and the control's id goes to the window.
  void SetUp() override {
    server_->SetDefaultSink("speakers");
    server_->SetSinkVolume(65536);
    // The control's id is not known yet. Until SetControl below, a read made by the window asks
    // for control 0, which the mixer refuses.
    window_ = std::make_unique<NoticeWindow>(0);
    ASSERT_EQ(mixerOpen(&mixer_, 0, reinterpret_cast<DWORD_PTR>(window_->Handle()), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    MIXERLINEA line{};
    line.cbStruct = sizeof line;
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    ASSERT_EQ(mixerGetLineInfoA(Obj(), &line, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
    lineId_ = line.dwLineID;
    MIXERCONTROLA control{};
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = lineId_;
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    lc.cControls = 1;
    lc.cbmxctrl = sizeof control;
    lc.pamxctrl = &control;
    ASSERT_EQ(mixerGetLineControlsA(Obj(), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
    controlId_ = control.dwControlID;
    window_->SetControl(controlId_);
  }

  void TearDown() override {
    // Tests that close the mixer themselves set it to null, and a failed open may leave it null
    // too. The mixer is closed before its window goes, so that no notice is aimed at a window that
    // no longer exists.
    if (mixer_) mixerClose(mixer_);
    window_.reset();
  }

  HMIXEROBJ Obj() const { return reinterpret_cast<HMIXEROBJ>(mixer_); }

  DWORD ReadValue() {
    DWORD v = 0;
    EXPECT_EQ(Read(mixer_, controlId_, &v), MMSYSERR_NOERROR);
    return v;
  }
  // Reads answer from what the server's events keep current: a change made
  // by another client shows once its event has come in.
  DWORD ReadOnceSettled(DWORD expected) {
    // The outcome of the wait is dropped on purpose: the value is read once more and returned, so
    // after a timeout the caller's comparison shows what was really there.
    PumpUntil([&] { return ReadValue() == expected; }, 5000);
    return ReadValue();
  }

  // PipeWire's session manager remembers a sink's volume by name and gives
  // it back a moment after the sink appears, over whatever a test set: every
  // sink a test adds is new to it.
  static std::string NewSinkName() {
    // Static, so the number goes on rising from test to test and round to round: other1, other2
    // and so on.
    static int n = 0;
    return "other" + std::to_string(++n);
  }

  // Every notice caused before this call is delivered once the marker's
  // own notice has arrived: events, queries and posts keep their order.
  void Marker(uint32_t raw) {
    // The marker must differ from the value in force, or it would cause no notice and the wait
    // would run out. The assertion below leaves this helper only, so the calling test goes on
    // after a failure and its own checks still run.
    server_->SetSinkVolume(raw);
    ASSERT_TRUE(window_->WaitForValue(VolumeToValue(raw))) << "no notice for the marker volume " << raw;
  }

  // Static because the suite's set-up and tear-down, which make and delete it, run without a test
  // object.
  static PulseServer* server_;
  std::unique_ptr<NoticeWindow> window_;
  HMIXER mixer_ = nullptr;
  DWORD lineId_ = 0;
  DWORD controlId_ = 0;
};

PulseServer* MixerTest::server_ = nullptr;

TEST_F(MixerTest, OpenSequenceWithTheRecordsAsTheProgramFillsThem) {
  EXPECT_EQ(mixerGetNumDevs(), 1u);
  // Not a valid answer, so the 0 checked below proves that the call wrote the id.
  UINT id = 77;
  ASSERT_EQ(mixerGetID(nullptr, &id, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 0u);
  HMIXER h = nullptr;
  // A second handle beside the fixture's, with the same window: the mixer may be open more than
  // once, and each open gives a handle of its own.
  ASSERT_EQ(mixerOpen(&h, id, reinterpret_cast<DWORD_PTR>(window_->Handle()), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, mixer_);
  auto obj = reinterpret_cast<HMIXEROBJ>(h);

  // The program sets only the fields it names; the rest is left as found.
  MIXERLINEA line;
  // The filler stands for whatever the program's stack held. Each field checked below, apart from
  // the component type set here, must have been written by the call.
  std::memset(&line, 0xCD, sizeof line);
  line.cbStruct = sizeof line;
  line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  ASSERT_EQ(mixerGetLineInfoA(obj, &line, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
  EXPECT_NE(line.dwLineID, 0u);
  EXPECT_EQ(line.cControls, 1u);
  EXPECT_EQ(line.cChannels, 2u);
  EXPECT_EQ(line.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  // The search is bounded by the field, as the filler holds no zero byte to stop at. A length
  // below the field's size proves that the terminator lies inside it, which the plain strlen
  // further down relies on.
  EXPECT_LT(strnlen(line.szName, sizeof line.szName), sizeof line.szName);
  EXPECT_LT(strnlen(line.szShortName, sizeof line.szShortName), sizeof line.szShortName);
  EXPECT_GT(strlen(line.szName), 0u);

  MIXERCONTROLA control;
  std::memset(&control, 0xCD, sizeof control);
  MIXERLINECONTROLSA lc;
  std::memset(&lc, 0xCD, sizeof lc);
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  lc.cControls = 1;
  lc.cbmxctrl = sizeof control;
  lc.pamxctrl = &control;
  ASSERT_EQ(mixerGetLineControlsA(obj, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  EXPECT_NE(control.dwControlID, 0u);  // 0 means "no control bound" to the program
  EXPECT_EQ(control.dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
  EXPECT_EQ(control.Bounds.dwMinimum, 0u);
  EXPECT_EQ(control.Bounds.dwMaximum, 65535u);
  EXPECT_EQ(control.Metrics.cSteps, 6554u);

  DWORD v = 0;
  EXPECT_EQ(Read(h, control.dwControlID, &v), MMSYSERR_NOERROR);
  // The fixture set the sink to 65536, the top of the server's scale, which is 65535 on the
  // mixer's.
  EXPECT_EQ(v, 65535u);
  EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
}

TEST_F(MixerTest, LongSinkNameIsCutOnACharacterBoundary) {
  // 40 two-byte letters: 80 bytes, more than any name field holds.
  std::string name;
  for (int i = 0; i < 40; ++i) name += "ж";
  std::string module =
      server_->Pactl("load-module module-null-sink sink_name=long sink_properties=device.description=" + name);
  ASSERT_FALSE(module.empty());
  server_->SetDefaultSink("long");
  // The new default's notice: from then on the mixer describes it.
  ASSERT_TRUE(PumpUntil([&] { return !window_->notices.empty(); }));
  MIXERLINEA line;
  std::memset(&line, 0xCD, sizeof line);
  line.cbStruct = sizeof line;
  line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  // The result is checked only after the old default is back and the module unloaded. A failed
  // assertion returns from the test at once and would leave the long sink to the tests that
  // follow.
  MMRESULT rc = mixerGetLineInfoA(Obj(), &line, MIXER_GETLINEINFOF_COMPONENTTYPE);
  server_->SetDefaultSink("speakers");
  server_->Pactl("unload-module " + module);
  ASSERT_EQ(rc, MMSYSERR_NOERROR);
  // The fields hold 64, 16 and 32 bytes, which leaves 63, 15 and 31 beside the terminator. A
  // letter takes two bytes, so the odd byte is given up and 62, 14 and 30 bytes remain: 31, 7 and
  // 15 whole letters.
  EXPECT_EQ(std::string(line.szName), name.substr(0, 62));
  EXPECT_EQ(std::string(line.szShortName), name.substr(0, 14));
  EXPECT_EQ(std::string(line.Target.szPname), name.substr(0, 30));
}

TEST_F(MixerTest, MalformedRequestsAreRefused) {
  MIXERCONTROLDETAILS_UNSIGNED value{0};
  MIXERCONTROLA control{};
  // This helper and the two after it fill a record that would be accepted and leave open the
  // fields that the cases spoil one at a time. A refusal can then be put down to the one thing
  // that is wrong.
  auto lineInfo = [&](DWORD componentType, DWORD cbStruct, DWORD flags) {
    MIXERLINEA line{};
    line.cbStruct = cbStruct;
    line.dwComponentType = componentType;
    return mixerGetLineInfoA(Obj(), &line, flags);
  };
  auto controls = [&](DWORD lineId, DWORD type, DWORD cbmxctrl, MIXERCONTROLA* p, DWORD flags) {
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = lineId;
    lc.dwControlType = type;
    lc.cControls = 1;
    lc.cbmxctrl = cbmxctrl;
    lc.pamxctrl = p;
    return mixerGetLineControlsA(Obj(), &lc, flags);
  };
  auto details = [&](bool set, DWORD controlId, DWORD channels, void* p, DWORD flags) {
    // Details already points the record at value; the pointer is replaced below so that a case can
    // pass null.
    MIXERCONTROLDETAILS d = Details(controlId, &value);
    d.cChannels = channels;
    d.paDetails = p;
    return set ? mixerSetControlDetails(Obj(), &d, flags) : mixerGetControlDetailsA(Obj(), &d, flags);
  };
  const DWORD speakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  const DWORD volume = MIXERCONTROL_CONTROLTYPE_VOLUME;
  const DWORD byType = MIXER_GETLINECONTROLSF_ONEBYTYPE;
  struct Case {
    const char* what;
    std::function<MMRESULT()> call;
    MMRESULT expected;
  };
  // Each case is a function and runs in the loop below, where its description can go with the
  // result. The sizes are short by a single byte and the unknown line is one past the real id, so
  // near misses must be refused as well as wild ones.
  std::vector<Case> cases{
      {"another line type", [&] { return lineInfo(kHeadphonesComponent, sizeof(MIXERLINEA), 3); }, MIXERR_INVALLINE},
      {"short line record", [&] { return lineInfo(speakers, sizeof(MIXERLINEA) - 1, 3); }, MMSYSERR_INVALPARAM},
      {"line asked as a wave-out object",
       [&] { return lineInfo(speakers, sizeof(MIXERLINEA), 3 | kWaveOutObjectKind); }, MMSYSERR_INVALFLAG},
      {"unknown line id", [&] { return controls(lineId_ + 1, volume, sizeof control, &control, byType); },
       MIXERR_INVALLINE},
      {"another control type", [&] { return controls(lineId_, kMuteControlType, sizeof control, &control, byType); },
       MIXERR_INVALCONTROL},
      {"short control record", [&] { return controls(lineId_, volume, sizeof control - 1, &control, byType); },
       MMSYSERR_INVALPARAM},
      {"no control record", [&] { return controls(lineId_, volume, sizeof control, nullptr, byType); },
       MMSYSERR_INVALPARAM},
      // What a failed start-up leaves behind: control id 0.
      {"read of control 0", [&] { return details(false, 0, 1, &value, 0); }, MIXERR_INVALCONTROL},
      {"write of control 0", [&] { return details(true, 0, 1, &value, 0); }, MIXERR_INVALCONTROL},
      {"read per channel", [&] { return details(false, controlId_, 2, &value, 0); }, MMSYSERR_INVALPARAM},
      {"read into nothing", [&] { return details(false, controlId_, 1, nullptr, 0); }, MMSYSERR_INVALPARAM},
      {"write from nothing", [&] { return details(true, controlId_, 1, nullptr, 0); }, MMSYSERR_INVALPARAM},
      {"open of mixer 1", [] {
         HMIXER h = nullptr;
         return mixerOpen(&h, 1, 0, 0, CALLBACK_WINDOW);
       }, MMSYSERR_BADDEVICEID},
      {"open into nothing", [] { return mixerOpen(nullptr, 0, 0, 0, CALLBACK_WINDOW); }, MMSYSERR_INVALPARAM},
      {"id into nothing", [] { return mixerGetID(nullptr, nullptr, 0); }, MMSYSERR_INVALPARAM},
  };
  // An expectation and not an assertion, so one wrong code does not hide the rest of the table.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(server_->SinkVolume(), 65536u) << "a refused write changed the volume";
}

TEST_F(MixerTest, WrittenValuesReadBackExactlyAndLandOnTheServersScale) {
  struct Case {
    DWORD written;
    uint32_t raw;  // what pactl sees on every channel
    DWORD read;
  };
  // 65535 must be exactly 100 %; above it nothing is amplified.
  for (Case c : std::vector<Case>{{0, 0, 0},
                                  {1, 1, 1},
                                  {32767, 32767, 32767},
                                  {32768, 32769, 32768},
                                  {65535, 65536, 65535},
                                  {70000, 65536, 65535},
                                  {0xFFFFFFFF, 65536, 65535}}) {
    SCOPED_TRACE(c.written);
    // A value that no case writes. Without it, the last cases, which all end at 65536, would pass
    // even if their writes never reached the server.
    server_->SetSinkVolume(12345);
    ASSERT_EQ(Write(mixer_, controlId_, c.written), MMSYSERR_NOERROR);
    // pactl is a client of its own, so this is what the server holds and not what the mixer
    // remembers. Both channels are checked, as one value must set the whole line.
    auto channels = Channels(*server_, "speakers");
    EXPECT_EQ(channels["front-left"], c.raw);
    EXPECT_EQ(channels["front-right"], c.raw);
    EXPECT_EQ(ReadValue(), c.read);
  }
}

TEST_F(MixerTest, ReadsTheServersVolumeRounded) {
  struct Case {
    uint32_t raw;
    DWORD read;
  };
  // 65535 on the server is one step below full and must read as 65534. 98304 is one and a half
  // times full and reads as 65535, the most the control can show.
  for (Case c : std::vector<Case>{{1, 1}, {32769, 32768}, {65535, 65534}, {65536, 65535}, {98304, 65535}}) {
    server_->SetSinkVolume(c.raw);
    EXPECT_EQ(ReadOnceSettled(c.read), c.read) << "server volume " << c.raw;
  }
}

TEST_F(MixerTest, WriteKeepsTheBalanceAndReadsTheLoudestChannel) {
  struct Case {
    uint32_t left, right;
    DWORD read;  // before the write
    DWORD written;
    uint32_t leftAfter, rightAfter;
  };
  // The loudest channel takes the written value and the others keep their ratio to it. In the
  // first case 32768 is written as 32769, and the right channel, at half of the left, would be
  // 16384.5 and ends at 16384. In the last case silence has no ratio to keep, so both channels get
  // the full volume.
  for (Case c : std::vector<Case>{{65536, 32768, 65535, 32768, 32769, 16384},
                                  {32768, 65536, 65535, 32768, 16384, 32769},
                                  {20000, 10000, 20000, 65535, 65536, 32768},
                                  {0, 0, 0, 65535, 65536, 65536}}) {
    SCOPED_TRACE(std::to_string(c.left) + " " + std::to_string(c.right));
    // From another value first: the cache is known to hold the new channels
    // once it reads the new value.
    server_->SetSinkVolume(7);
    // Two volumes in one command, left then right, so the channels change together and not in two
    // steps with a balance of their own between them.
    server_->Pactl("set-sink-volume speakers " + std::to_string(c.left) + " " + std::to_string(c.right));
    EXPECT_EQ(ReadOnceSettled(c.read), c.read);
    ASSERT_EQ(Write(mixer_, controlId_, c.written), MMSYSERR_NOERROR);
    auto channels = Channels(*server_, "speakers");
    EXPECT_EQ(channels["front-left"], c.leftAfter);
    EXPECT_EQ(channels["front-right"], c.rightAfter);
    EXPECT_EQ(ReadValue(), c.written);
  }
}

TEST_F(MixerTest, ChangeFromOutsidePostsOneNotice) {
  server_->SetSinkVolume(32768);
  ASSERT_TRUE(window_->WaitForValue(32768));
  const Notice& n = window_->notices.front();
  EXPECT_EQ(n.msg, MM_MIXM_CONTROL_CHANGE);
  EXPECT_EQ(n.wParam, reinterpret_cast<WPARAM>(mixer_));
  EXPECT_EQ(n.lParam, static_cast<LPARAM>(controlId_));
  EXPECT_EQ(n.readResult, MMSYSERR_NOERROR);
  // The marker adds to the list of notices and may move it in memory, so the reference taken above
  // is used up before this call.
  Marker(16384);
  // The whole list is compared: a second notice for the first change would stand between the two
  // values. The server's 32768 is 32767.5 on the mixer's scale and is rounded up to 32768.
  EXPECT_EQ(window_->Values(), (std::vector<DWORD>{32768, 16384}));
}

TEST_F(MixerTest, OwnWritePostsANotice) {
  ASSERT_EQ(Write(mixer_, controlId_, 40000), MMSYSERR_NOERROR);
  ASSERT_TRUE(window_->WaitForValue(40000));
  // The server also reports our own write back. If that echo caused a notice of its own, it would
  // come before the marker's and show as a third value in the list.
  Marker(16384);
  EXPECT_EQ(window_->Values(), (std::vector<DWORD>{40000, 16384}));
  EXPECT_EQ(window_->notices.front().lParam, static_cast<LPARAM>(controlId_));
}

TEST_F(MixerTest, ChangesThatLeaveTheValuePostNothing) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // In each case the server has something to report or the mixer something to write, yet the
  // loudest channel of the default sink stays at 65536, and so the value the window would read
  // stays at 65535.
  std::vector<Case> cases{
      {"our write of the value already there",
       [&] { ASSERT_EQ(Write(mixer_, controlId_, 65535), MMSYSERR_NOERROR); }},
      {"suspend and resume", [] {
         server_->Pactl("suspend-sink speakers 1");
         server_->Pactl("suspend-sink speakers 0");
       }},
      {"mute and unmute", [] {
         server_->Pactl("set-sink-mute speakers 1");
         server_->Pactl("set-sink-mute speakers 0");
       }},
      {"one channel lowered under the loudest", [] { server_->Pactl("set-sink-volume speakers 65536 60000"); }},
      {"another sink's volume", [] {
         const std::string other = NewSinkName();
         std::string module = server_->Pactl("load-module module-null-sink sink_name=" + other);
         server_->Pactl("set-sink-volume " + other + " 1000");
         server_->Pactl("unload-module " + module);
       }},
  };
  // Raised by 1000 for each case, so the marker of one case cannot be mistaken for that of
  // another, and it stays clear of the 65535 that each round ends on.
  uint32_t marker = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_->notices.clear();
    c.change();
    Marker(marker);
    EXPECT_EQ(window_->Values(), std::vector<DWORD>{VolumeToValue(marker)});
    server_->SetSinkVolume(65536);
    // The notice of this return to full volume must be in before the next case clears the list, or
    // it would be counted against that case.
    ASSERT_TRUE(window_->WaitForValue(65535));
    marker += 1000;
  }
}

// PipeWire may stop telling a long-lived connection of new defaults once
// outputs have come and gone, for one change or for every change from then
// on (one round in ten when this test is repeated on its own). The outputs
// come and go round after round, and each new default must be followed.
TEST_F(MixerTest, NewDefaultSinkIsPostedAndReadFromThen) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string other = NewSinkName();
    std::string module = server_->Pactl("load-module module-null-sink sink_name=" + other);
    ASSERT_FALSE(module.empty());
    // Runs at the end of each round and also when an assertion leaves the test early. The default
    // goes back to speakers before the module is unloaded, so the sink is not removed while it is
    // the default.
    struct Cleanup {
      std::string module;
      ~Cleanup() {
        server_->Pactl("set-default-sink speakers");
        server_->Pactl("unload-module " + module);
      }
    } cleanup{module};
    // Full volume, the same as speakers, so that the coming notice can be due to the change of
    // sink and not to a change of value.
    server_->Pactl("set-sink-volume " + other + " 65536");
    window_->notices.clear();

    // Same volume, another sink: still news to the window.
    server_->SetDefaultSink(other);
    ASSERT_TRUE(PumpUntil([&] { return !window_->notices.empty(); })) << "the new default was not followed";
    EXPECT_EQ(window_->notices.back().value, 65535u);

    server_->Pactl("set-sink-volume " + other + " 16384");
    ASSERT_TRUE(window_->WaitForValue(16384));
    // The write must go to the sink that is the default now. The check on speakers further down
    // would catch a mixer that follows the new sink for reading but still writes to the old one.
    ASSERT_EQ(Write(mixer_, controlId_, 30000), MMSYSERR_NOERROR);
    EXPECT_EQ(Channels(*server_, other)["front-left"], ValueToVolume(30000));
    EXPECT_EQ(server_->SinkVolume(), 65536u) << "the old default sink was written";
    ASSERT_TRUE(window_->WaitForValue(30000));

    server_->SetDefaultSink("speakers");
    // The last notice was for 30000, so 65535 can be met here only by a new notice after the
    // change back.
    ASSERT_TRUE(window_->WaitForValue(65535)) << "the old default came back unseen";
    EXPECT_EQ(ReadValue(), 65535u);
  }
}

// What the mixer and its reductions decide is said on zv.mixer and
// zv.reduction, with the sink and the volumes.
TEST_F(MixerTest, DecisionsAreTold) {
  // The fixture opened its mixer before any log was captured. It is closed and opened again below,
  // with the capture in place, so that the line about the opening can be seen.
  mixerClose(mixer_);
  mixer_ = nullptr;
  zvtest::LogCapture log("zv.mixer=true\nzv.reduction=true");
  ASSERT_EQ(mixerOpen(&mixer_, 0, reinterpret_cast<DWORD_PTR>(window_->Handle()), 0, CALLBACK_WINDOW),
            MMSYSERR_NOERROR);
  // A size of exactly one asks that the line was written and was not repeated. This one is
  // expected as soon as the open returns, while those that come from another thread or from the
  // server are pumped for.
  EXPECT_EQ(log.With({"zv.mixer: mixer opened on speakers", "value 65535"}).size(), 1u) << log.All();
  // The state file is looked at on a thread of its own.
  EXPECT_TRUE(PumpUntil([&] { return log.With({"zv.reduction: state file: nothing left lowered on"}).size() == 1; }))
      << log.All();

  ASSERT_EQ(Write(mixer_, controlId_, 30000), MMSYSERR_NOERROR);
  // The log gives volumes on the server's scale, so the expected text is made with the same
  // conversion: 30000 stays 30000, and 13107 stays 13107.
  const std::string before = std::to_string(ValueToVolume(30000));
  const std::string lowered = std::to_string(ValueToVolume(13107));
  EXPECT_EQ(log.With({"zv.mixer: volume written to speakers: " + before, "value 30000"}).size(), 1u) << log.All();

  // A reduction is announced with its target before the lowering is written, so the volume from
  // before, 30000, is still in force when it begins. The end, with true, gives that volume back,
  // as the log line below says.
  ASSERT_EQ(zvMixerBeginReduction(mixer_, 13107), MMSYSERR_NOERROR);
  ASSERT_EQ(Write(mixer_, controlId_, 13107), MMSYSERR_NOERROR);
  ASSERT_EQ(zvMixerEndReduction(mixer_, true, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(log.With({"zv.reduction: reduction of speakers begun: " + before, " to " + lowered}).size(), 1u)
      << log.All();
  EXPECT_TRUE(PumpUntil([&] {
    return log.With({"zv.reduction: reduction of speakers ended: before " + before, "lowered to " + lowered,
                     "(its volume from before)"})
               .size() == 1;
  })) << log.All();
  // The server's confirmation comes after the line about the end and is waited for separately: one
  // tells what was decided, the other what the server then reported.
  EXPECT_TRUE(PumpUntil([&] { return !log.With({"zv.reduction: the server has speakers back at " + before}).empty(); }))
      << log.All();

  const std::string other = NewSinkName();
  const std::string module = server_->Pactl("load-module module-null-sink sink_name=" + other);
  ASSERT_FALSE(module.empty());
  window_->notices.clear();
  server_->SetDefaultSink(other);
  EXPECT_TRUE(PumpUntil([&] { return !log.With({"zv.mixer: default sink followed: " + other}).empty(); }))
      << log.All();
  // The test's own clean-up, which also serves as a second change to follow: the log must name
  // speakers as the default again.
  server_->Pactl("set-default-sink speakers");
  server_->Pactl("unload-module " + module);
  EXPECT_TRUE(PumpUntil([&] { return !log.With({"zv.mixer: default sink followed: speakers"}).empty(); }))
      << log.All();
}

// The state folder's lock held by another process (a stuck instance, a
// backup tool): the lowering and the give-back go out all the same, the
// window's thread never waits on the lock or the file, standard error says
// once that the state is not kept, and the file catches up once the lock
// is free.
TEST_F(MixerTest, AStateLockHeldElsewhereDelaysNothing) {
  QTemporaryDir state;
  const QByteArray old = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
  const std::string folder = state.path().toStdString() + "/zvukolov";
  // The folder is made here because the command that takes the lock creates its lock file in it,
  // before the mixer has any reason to.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string lockFile = folder + "/lock";
  // A process of its own holds the lock until it is killed.
  // (In a group of its own: the command it runs holds the lock too.)
  pid_t holder = 0;
  // The flock command takes the lock and runs sleep while holding it. The limit of 120 seconds
  // lets the lock go by itself if the test dies before it can kill the holder.
  const char* argv[] = {"flock", lockFile.c_str(), "sleep", "120", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose number is the child's process id, so that one signal to the
  // group later reaches both flock and sleep. If flock alone were killed, sleep would keep the
  // inherited descriptor and the lock with it.
  posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(posix_spawnp(&holder, "flock", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  // The spawn returns before the lock is taken, so the test tries for it until it is turned away.
  // Each try opens the file anew, since a flock belongs to the open file, and closing it gives
  // back a lock won too early. EWOULDBLOCK tells a lock held elsewhere from any other failure.
  ASSERT_TRUE(PumpUntil([&] {
    const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }, 5000)) << "the lock is not held";
  // Standard error, kept in a file meanwhile.
  const std::string errPath = state.path().toStdString() + "/stderr";
  // What is still buffered goes to the real standard error before descriptor 2 is turned to the
  // file. The saved copy is what brings it back at the end.
  fflush(stderr);
  const int savedErr = dup(2);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(errFd, 2);
  close(errFd);
  // Counts the lines that carry the message, each find that succeeds adding one. The file is read
  // afresh at each call, as it grows while the test runs.
  auto told = [&] {
    std::ifstream in(errPath);
    std::stringstream all;
    all << in.rdbuf();
    int n = 0;
    std::string line;
    while (std::getline(all, line)) n += line.find("cannot keep the volume's state") != std::string::npos;
    return n;
  };
  // A file that does not exist yet gives an empty list, the same as one with nothing in it.
  auto lines = [&] {
    std::ifstream in(folder + "/reductions");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  // Counting starts here, after the test's own tries for the lock above, which pass through the
  // same wrapper. The test thread plays the window's part, so what the mixer calls and the pumping
  // do on it is counted.
  g_fileCallsOnWindowThread = 0;
  g_windowThread = pthread_self();
  ASSERT_EQ(zvMixerBeginReduction(mixer_, 13107), MMSYSERR_NOERROR);
  ASSERT_EQ(Write(mixer_, controlId_, 13107), MMSYSERR_NOERROR);
  // Lowered while the lock is still held.
  EXPECT_TRUE(PumpUntil([&] { return server_->SinkVolume() == ValueToVolume(13107); }, 5000))
      << server_->SinkVolume();
  // Waited for while the lock is still held, so that the message is known to be out before the
  // reduction ends; the count is checked again once the file has caught up.
  EXPECT_TRUE(PumpUntil([&] { return told() == 1; }, 5000)) << "not told that the state is not kept";
  ASSERT_EQ(zvMixerEndReduction(mixer_, true, 0), MMSYSERR_NOERROR);
  EXPECT_TRUE(PumpUntil([&] { return server_->SinkVolume() == 65536; }, 5000)) << server_->SinkVolume();
  // Ends the counting before the result is looked at, so the figure covers the lowering and the
  // giving back and nothing later.
  g_windowThread = pthread_t{};
  EXPECT_EQ(g_fileCallsOnWindowThread.load(), 0) << "the window's thread waited on the lock or the file";
  EXPECT_TRUE(lines().empty()) << "written while the lock was held elsewhere";

  // Free again: the file catches up, with nothing in force, and nothing
  // more is said.
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // An empty file is not enough: lines must have been written, and none of them may hold a field
  // of 1 between tabs, the mark looked for here of a reduction in force.
  EXPECT_TRUE(PumpUntil([&] {
    const std::vector<std::string> now = lines();
    return !now.empty() && std::none_of(now.begin(), now.end(), [](const std::string& l) {
      return l.find("\t1\t") != std::string::npos;
    });
  }, 5000)) << "the file never caught up";
  EXPECT_EQ(told(), 1);
  // Anything still buffered belongs in the file, so it is flushed before descriptor 2 goes back to
  // the saved one.
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  qputenv("XDG_STATE_HOME", old);
}

TEST_F(MixerTest, NothingIsPostedAfterClose) {
  // The control's id was found through the fixture's mixer and is used here with the second
  // handle: it names the same control for both.
  NoticeWindow other(controlId_);
  HMIXER second = nullptr;
  ASSERT_EQ(mixerOpen(&second, 0, reinterpret_cast<DWORD_PTR>(other.Handle()), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  ASSERT_EQ(mixerClose(mixer_), MMSYSERR_NOERROR);
  // Keeps TearDown from closing the handle a second time.
  mixer_ = nullptr;
  server_->SetSinkVolume(20000);
  // The second mixer's notice comes after any the first could have sent.
  EXPECT_TRUE(other.WaitForValue(VolumeToValue(20000)));
  EXPECT_EQ(other.notices.back().wParam, reinterpret_cast<WPARAM>(second));
  EXPECT_TRUE(window_->notices.empty());
  EXPECT_EQ(mixerClose(second), MMSYSERR_NOERROR);
}

TEST_F(MixerTest, HandlesThatAreNotOpenMixersAreRefused) {
  HMIXER closed = nullptr;
  ASSERT_EQ(mixerOpen(&closed, 0, 0, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  // The handle was good a moment ago, so a mixer that judged by the look of the pointer and not by
  // what is open now would still take it.
  ASSERT_EQ(mixerClose(closed), MMSYSERR_NOERROR);
  // An address that can be read but holds no mixer. The table below also has 0x10, where merely
  // looking behind the pointer would crash.
  int notAMixer = 0;
  struct Handle {
    const char* what;
    HMIXER h;
  };
  for (Handle handle : {Handle{"null", nullptr}, Handle{"closed", closed},
                        Handle{"garbage", reinterpret_cast<HMIXER>(uintptr_t{0x10})},
                        Handle{"other memory", reinterpret_cast<HMIXER>(&notAMixer)}}) {
    SCOPED_TRACE(handle.what);
    auto obj = reinterpret_cast<HMIXEROBJ>(handle.h);
    // The requests are otherwise well formed, with the real line and control ids, so the handle is
    // the one reason to refuse them.
    MIXERLINEA line{};
    line.cbStruct = sizeof line;
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    EXPECT_EQ(mixerGetLineInfoA(obj, &line, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_INVALHANDLE);
    MIXERCONTROLA control{};
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = lineId_;
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    lc.cControls = 1;
    lc.cbmxctrl = sizeof control;
    lc.pamxctrl = &control;
    EXPECT_EQ(mixerGetLineControlsA(obj, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_INVALHANDLE);
    DWORD v = 0;
    EXPECT_EQ(Read(handle.h, controlId_, &v), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(Write(handle.h, controlId_, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerClose(handle.h), MMSYSERR_INVALHANDLE);
    // Null is left out because mixerGetID accepts it: the opening test asks with null and gets
    // mixer 0.
    if (handle.h) {
      UINT id = 0;
      EXPECT_NE(mixerGetID(obj, &id, 0), MMSYSERR_NOERROR);
    }
  }
  // The table wrote 0 through each bad handle; a write that slipped through would have silenced
  // the sink.
  EXPECT_EQ(server_->SinkVolume(), 65536u);
}

// --- without a server ---

TEST(MixerNoServer, NoMixerAndNothingOpens) {
  WaitDisconnected();
  const char* old = getenv("PULSE_SERVER");
  // Copied before setenv, which may invalidate the pointer. After that, old serves only to tell
  // whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/zv-no-server/native", 1);
  EXPECT_EQ(mixerGetNumDevs(), 0u);
  UINT id = 0;
  EXPECT_NE(mixerGetID(nullptr, &id, 0), MMSYSERR_NOERROR);
  // Starts as something other than null, so the check below proves that a failed open clears the
  // caller's handle.
  HMIXER h = reinterpret_cast<HMIXER>(uintptr_t{1});
  EXPECT_NE(mixerOpen(&h, 0, 0, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  EXPECT_EQ(h, nullptr);
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

TEST(MixerServerGone, CallsFailWhileItIsAwayAndWorkWhenItIsBack) {
  WaitDisconnected();
  // A server of its own, outside the fixture, because this test stops it half-way and the shared
  // one must last for its whole suite.
  auto server = std::make_unique<PulseServer>(PulseServer::Options{false, false});
  NoticeWindow window(0);
  HMIXER h = nullptr;
  ASSERT_EQ(mixerOpen(&h, 0, reinterpret_cast<DWORD_PTR>(window.Handle()), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  auto obj = reinterpret_cast<HMIXEROBJ>(h);
  MIXERLINEA line{};
  line.cbStruct = sizeof line;
  line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  ASSERT_EQ(mixerGetLineInfoA(obj, &line, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
  MIXERCONTROLA control{};
  MIXERLINECONTROLSA lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  lc.cControls = 1;
  lc.cbmxctrl = sizeof control;
  lc.pamxctrl = &control;
  ASSERT_EQ(mixerGetLineControlsA(obj, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  const DWORD controlId = control.dwControlID;
  window.SetControl(controlId);

  server->Stop();
  DWORD v = 0;
  // The loss is noticed a moment after the stop, and until then reads may still be answered. Once
  // one read has failed, the calls below are expected to fail without any wait.
  ASSERT_TRUE(PumpUntil([&] { return Read(h, controlId, &v) != MMSYSERR_NOERROR; }));
  EXPECT_NE(Write(h, controlId, 1000), MMSYSERR_NOERROR);
  EXPECT_NE(mixerGetLineInfoA(obj, &line, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
  EXPECT_NE(mixerGetLineControlsA(obj, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  EXPECT_EQ(mixerGetNumDevs(), 0u);
  HMIXER another = nullptr;
  EXPECT_NE(mixerOpen(&another, 0, 0, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  // Delivers what may already have been posted to the window, so that the empty list means no
  // notice was sent and not that one is still waiting.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.notices.empty());

  // A new server: the handle still open reads it and hears its changes.
  server = std::make_unique<PulseServer>(PulseServer::Options{false, false});
  server->SetSinkVolume(65536);
  // The connection comes back by itself while the test pumps, so reads fail for a time first. Both
  // the result and the value are checked, since a failed read also fills v.
  EXPECT_TRUE(PumpUntil([&] { return Read(h, controlId, &v) == MMSYSERR_NOERROR && v == 65535u; }));
  server->SetSinkVolume(32768);
  // The list was empty until the new server came, so this notice shows that the old handle is told
  // of changes again without being opened anew.
  EXPECT_TRUE(window.WaitForValue(32768));

  EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
  server.reset();
  // Leaves no connection to the dead server behind for whichever test runs next.
  WaitDisconnected();
}

}  // namespace
