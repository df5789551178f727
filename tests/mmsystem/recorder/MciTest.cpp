// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder command strings against a private sound server: the
// program's own texts, odd and malformed texts, and saving where it cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/CaptureProbe.h"
#include "support/Connection.h"
#include "support/LogCapture.h"
#include "support/PulseServer.h"
#include "support/Wait.h"
#include "mmsystem/mmsystem.h"

namespace fs = std::filesystem;

namespace {

// Every test runs in a fresh current folder of its own.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/zv-mci-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  ~TempFolder() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Names in the folder, hidden ones included.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    std::error_code ec;  // a folder that is gone holds nothing
    for (const auto& e : fs::directory_iterator(path_, ec)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_, old_;
};

MCIERROR Send(const std::string& text) { return mciSendStringA(text.c_str(), nullptr, 0, nullptr); }

std::string Mode(const char* alias = "mysound") {
  char reply[64];
  std::memset(reply, 'x', sizeof reply);
  MCIERROR rc = mciSendStringA((std::string("status ") + alias + " mode").c_str(), reply, sizeof reply, nullptr);
  return rc == 0 ? std::string(reply) : "error " + std::to_string(rc);
}

const char* const kOpen = "OPEN NEW TYPE WAVEAUDIO ALIAS mysound";
const char* const kSet = "SET mysound TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000";
const char* const kRecord = "RECORD mysound";
const char* const kStop = "STOP mysound";
const char* const kClose = "close mysound ";

struct Wav {
  bool ok = false;
  int format = 0, channels = 0, rate = 0;
  std::vector<uint8_t> bytes;
};

Wav ReadWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.ok = true;
  w.format = info.format;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.bytes.resize(static_cast<size_t>(info.frames));
  w.bytes.resize(static_cast<size_t>(sf_read_raw(f, w.bytes.data(), static_cast<sf_count_t>(w.bytes.size()))));
  sf_close(f);
  return w;
}

void ExpectEightBitMono(const Wav& w) {
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 8000);
}

// Bytes no stretch of which repeats within a test's length.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> p(n);
  uint32_t x = seed;
  for (auto& b : p) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return p;
}

// ---------------------------------------------------------------- parsing

std::string CaseName(const char* what) {
  std::string name;
  for (const char* c = what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

struct TextCase {
  const char* what;
  std::string text;
  MCIERROR expected;
};

class MciText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MciText, GivesItsCodeAndTouchesNothing) {
  TempFolder folder;
  ASSERT_EQ(Send(kOpen), 0u);
  EXPECT_EQ(Send(GetParam().text), GetParam().expected);
  EXPECT_EQ(Mode(), "stopped") << "the open recorder is unaffected";
  EXPECT_EQ(Send(kClose), 0u);
  EXPECT_EQ(Send("close other"), MCIERR_INVALID_DEVICE_NAME) << "a failed open left an alias behind";
  EXPECT_TRUE(folder.Entries().empty());
}

const std::string kLong(100 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Malformed, MciText,
    ::testing::Values(
        TextCase{"empty", "", MCIERR_MISSING_COMMAND_STRING},
        TextCase{"blanks only", " \t  \t ", MCIERR_MISSING_COMMAND_STRING},
        TextCase{"unknown command", "play mysound", MCIERR_UNRECOGNIZED_COMMAND},
        TextCase{"binary bytes", "\x01\xff\x80\x7f mysound", MCIERR_UNRECOGNIZED_COMMAND},
        TextCase{"100 kB word", kLong, MCIERR_UNRECOGNIZED_COMMAND},
        TextCase{"100 kB alias", "record " + kLong, MCIERR_INVALID_DEVICE_NAME},
        TextCase{"unknown alias", "RECORD nosuch", MCIERR_INVALID_DEVICE_NAME},
        TextCase{"quoted alias", "RECORD \"mysound\"", MCIERR_INVALID_DEVICE_NAME},
        TextCase{"missing alias", "record", MCIERR_MISSING_PARAMETER},
        TextCase{"missing alias, blanks", "stop   ", MCIERR_MISSING_PARAMETER},
        TextCase{"extra word", "STOP mysound now", MCIERR_UNRECOGNIZED_KEYWORD},
        TextCase{"missing file name", "save mysound", MCIERR_MISSING_PARAMETER},
        TextCase{"blank file name", "save mysound    \t ", MCIERR_MISSING_PARAMETER},
        TextCase{"empty quoted name", "save mysound \"\"", MCIERR_MISSING_PARAMETER},
        TextCase{"unbalanced quote", "save mysound \"1.wav", MCIERR_MISSING_PARAMETER},
        TextCase{"words after quoted name", "save mysound \"1.wav\" x", MCIERR_UNRECOGNIZED_KEYWORD},
        TextCase{"16 bits", "SET mysound BITSPERSAMPLE 16", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"two channels", "set mysound channels 2", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"44100 Hz", "set mysound samplespersec 44100", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"byte rate", "set mysound bytespersec 16000", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"frames", "set mysound time format frames", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"word for a number", "set mysound bitspersample eight", MCIERR_BAD_INTEGER},
        TextCase{"negative", "set mysound channels -1", MCIERR_BAD_INTEGER},
        TextCase{"digits then letters", "set mysound samplespersec 8000Hz", MCIERR_BAD_INTEGER},
        TextCase{"beyond 32 bits", "set mysound samplespersec 4294975296", MCIERR_BAD_INTEGER},
        TextCase{"missing number", "set mysound channels", MCIERR_MISSING_PARAMETER},
        TextCase{"nothing to set", "set mysound", MCIERR_MISSING_PARAMETER},
        TextCase{"unknown item", "set mysound loudness 3", MCIERR_UNRECOGNIZED_KEYWORD},
        TextCase{"good then bad", "set mysound channels 1 bitspersample 9", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"status without item", "status mysound", MCIERR_MISSING_PARAMETER},
        TextCase{"unknown status item", "status mysound volume", MCIERR_UNRECOGNIZED_KEYWORD},
        TextCase{"open twice, other case", "open new type waveaudio alias MYSOUND", MCIERR_DUPLICATE_ALIAS},
        TextCase{"open alone", "open", MCIERR_MISSING_PARAMETER},
        TextCase{"open without type", "open new alias other", MCIERR_MISSING_PARAMETER},
        TextCase{"open without alias", "open new type waveaudio", MCIERR_MISSING_PARAMETER},
        TextCase{"open alias without name", "open new type waveaudio alias", MCIERR_MISSING_PARAMETER},
        TextCase{"open other type", "open new type cdaudio alias other", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"open a file", "open take.wav type waveaudio alias other", MCIERR_UNSUPPORTED_FUNCTION},
        TextCase{"open with extra word", "open new type waveaudio alias other now", MCIERR_UNRECOGNIZED_KEYWORD}),
    [](const auto& param) { return CaseName(param.param.what); });

TEST(MciParse, NullTextAndOddSpacingAndCase) {
  TempFolder folder;
  EXPECT_EQ(mciSendStringA(nullptr, nullptr, 0, nullptr), MCIERR_MISSING_COMMAND_STRING);
  ASSERT_EQ(Send("  open\tNew   type WaveAudio\t\talias  Rec1  "), 0u);
  EXPECT_EQ(Send("\tSet rec1 channels 1   TIME format Ms bitspersample 08\t"), 0u);
  EXPECT_EQ(Send("set REC1 bytespersec 8000 samplespersec 8000"), 0u);
  EXPECT_EQ(Mode("rEc1"), "stopped");
  EXPECT_EQ(Send("CLOSE rec1"), 0u);
  EXPECT_EQ(Send("close rec1"), MCIERR_INVALID_DEVICE_NAME);
}

TEST(MciParse, StatusReplyNeverOverrunsItsBuffer) {
  TempFolder folder;
  ASSERT_EQ(Send(kOpen), 0u);
  EXPECT_EQ(mciSendStringA("status mysound mode", nullptr, 0, nullptr), 0u);
  struct Case {
    UINT length;
    std::string expected;
  };
  for (const Case& c : {Case{0, ""}, Case{1, ""}, Case{4, "sto"}, Case{8, "stopped"}, Case{32, "stopped"}}) {
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(mciSendStringA("status mysound mode", buf, c.length, nullptr), 0u);
    if (c.length > 0) {
      EXPECT_EQ(std::string(buf), c.expected) << "length " << c.length;
    }
    for (size_t i = c.length; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], '#') << "written past " << c.length << " at " << i;
  }
  EXPECT_EQ(Send(kClose), 0u);
}

// File names are paths exactly as given: nothing in them reaches a shell or
// is expanded. An unrecorded save is a valid, empty file.
struct NameCase {
  const char* what;
  std::string tail;  // after "save mysound "
  std::string file;  // what must appear in the folder
};

class MciSaveName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MciSaveName, WritesExactlyThatFile) {
  TempFolder folder;
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kSet), 0u);
  EXPECT_EQ(Send("save mysound " + GetParam().tail), 0u);
  EXPECT_EQ(Send(kClose), 0u);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{GetParam().file});
  Wav w = ReadWav(GetParam().file);
  ExpectEightBitMono(w);
  EXPECT_TRUE(w.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Literal, MciSaveName,
    ::testing::Values(NameCase{"plain", "3.wav", "3.wav"},
                      NameCase{"semicolon", "a;touch b.wav", "a;touch b.wav"},
                      NameCase{"command substitution", "$(touch x).wav", "$(touch x).wav"},
                      NameCase{"back quotes", "`touch y`", "`touch y`"},
                      NameCase{"glob", "*.wav", "*.wav"},
                      NameCase{"tilde", "~", "~"},
                      NameCase{"inner quote", "a\"b.wav", "a\"b.wav"},
                      NameCase{"trailing blanks dropped", "4.wav  \t", "4.wav"},
                      NameCase{"quoted with blanks", "\" 5 .wav\"", " 5 .wav"}),
    [](const auto& param) { return CaseName(param.param.what); });

// Targets that fail even for root. The recording is kept for a later save.
TEST(MciSave, WhereItCannotLeavesNoFileAndKeepsTheRecording) {
  TempFolder folder;
  fs::create_directory("taken.wav");
  ASSERT_EQ(Send(kOpen), 0u);
  for (const std::string& name : {std::string("taken.wav"), std::string("nosuch/1.wav"), std::string(5000, 'n')}) {
    EXPECT_NE(Send("save mysound " + name), 0u) << name.substr(0, 20);
    EXPECT_TRUE(fs::is_directory("taken.wav"));
    EXPECT_TRUE(fs::is_empty("taken.wav"));
    for (const auto& e : folder.Entries())
      EXPECT_TRUE(e == "taken.wav" || e.starts_with(".")) << "left behind: " << e.substr(0, 20);
  }
  EXPECT_EQ(Send("save mysound kept.wav"), 0u);
  EXPECT_EQ(Send(kClose), 0u);
  EXPECT_EQ(folder.Entries(), (std::set<std::string>{"kept.wav", "taken.wav"}));
  ExpectEightBitMono(ReadWav("kept.wav"));
}

// ---------------------------------------------------------------- recording

// One server for the recording tests; a test may stop it, the next starts
// a new one.
zvtest::PulseServer& Server() {
  // A file-system shim preloaded into this test is for us, not the server.
  unsetenv("LD_PRELOAD");
  static std::unique_ptr<zvtest::PulseServer> server;
  if (!server || !server->Running()) {
    server.reset();
    server = std::make_unique<zvtest::PulseServer>();
  }
  return *server;
}

// The recorder takes the blocks that a window hands back to the capture:
// the probe plays the window, handling each block at once.
class MciRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &Server();
    ASSERT_EQ(capture_.Open(), 0u);
    capture_.requeue = true;
    capture_.Run();
  }
  void TearDown() override {
    Send(kClose);
    capture_.Reset();
    EXPECT_TRUE(folder_.Entries().size() <= kept_) << "more files than the test saved";
  }
  // Feeds the microphone at real-time pace and waits until the window has
  // handled it all. Whole blocks only, so nothing waits in a half block.
  // Returns what the window handled meanwhile: on PulseAudio exactly the
  // sound; PipeWire's pipe source adds its own silence where our writes
  // fall behind its clock, so there the recorder is held to what was handled.
  std::vector<uint8_t> Feed(const std::vector<uint8_t>& sound) {
    EXPECT_EQ(sound.size() % 1024, 0u);
    const size_t before = capture_.received.size();
    const size_t target = before + sound.size();
    {
      std::jthread writer([&] { server_->WritePacedAhead(sound); });
      EXPECT_TRUE(zvtest::PumpUntil([&] { return capture_.received.size() >= target; }));
    }
    std::vector<uint8_t> handled(capture_.received.begin() + static_cast<long>(before), capture_.received.end());
    if (!server_->IsPipeWire()) {
      EXPECT_EQ(handled, sound) << "the window did not handle exactly what was fed";
    }
    return handled;
  }
  zvtest::PulseServer* server_ = nullptr;
  TempFolder folder_;
  zvtest::CaptureProbe capture_;
  size_t kept_ = 0;
};

// Whether the current folder's file system makes files without a name;
// where it does not, the recorder writes into a hidden stand-in.
bool UnnamedFiles() {
  int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

constexpr std::string_view kHidden = ".zvukolov-rec-";

std::vector<uint8_t> Cat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The recorder holds no stream of its own and no named file until save;
// the file holds exactly the blocks handled between record and stop.
TEST_F(MciRecord, ProgramTextsRecordExactlyTheHandledBlocks) {
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kSet), 0u);
  Feed(Pattern(2048, 9));  // before record: not recorded
  ASSERT_EQ(Send(kRecord), 0u);
  EXPECT_EQ(Mode(), "recording");
  EXPECT_EQ(server_->SourceOutputCount(), 1) << "the recorder opened a stream of its own";
  const std::vector<uint8_t> sound = Feed(Pattern(16384, 1));
  for (const auto& e : folder_.Entries())
    EXPECT_TRUE(!UnnamedFiles() && e.starts_with(kHidden)) << "a file showed before save: " << e;
  ASSERT_EQ(Send(kStop), 0u);
  EXPECT_EQ(Mode(), "stopped");
  Feed(Pattern(1024, 10));  // after stop: not recorded
  ASSERT_EQ(Send("save mysound 1.wav"), 0u);
  kept_ = 1;
  ASSERT_EQ(Send(kClose), 0u);
  EXPECT_EQ(folder_.Entries(), std::set<std::string>{"1.wav"});
  Wav w = ReadWav("1.wav");
  ExpectEightBitMono(w);
  EXPECT_EQ(w.bytes, sound);
  EXPECT_EQ(fs::file_size("1.wav"), 44u + sound.size()) << "header and data only";
}

// Ways of ending a recording without save: nothing is left in the folder.
TEST_F(MciRecord, UnsavedRecordingsLeaveNothing) {
  struct Row {
    const char* name;
    std::vector<const char*> after;
  };
  const Row rows[] = {
      {"stop then close", {kStop, kClose}},
      {"close while recording", {kClose}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Send(kOpen), 0u);
    ASSERT_EQ(Send(kRecord), 0u);
    Feed(Pattern(4096, 2));
    for (const char* text : row.after) EXPECT_EQ(Send(text), 0u);
    EXPECT_TRUE(folder_.Entries().empty());
  }
}

TEST_F(MciRecord, SecondOpenIsRefusedAndTheFirstRecordingGoesOn) {
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kSet), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> first = Feed(Pattern(8192, 4));
  EXPECT_EQ(Send(kOpen), MCIERR_DUPLICATE_ALIAS);
  EXPECT_EQ(Send(kSet), 0u);
  EXPECT_EQ(Send(kRecord), 0u) << "record while recording goes on";
  EXPECT_EQ(Mode(), "recording");
  const std::vector<uint8_t> second = Feed(Pattern(8192, 5));
  ASSERT_EQ(Send("save mysound 1.wav"), 0u) << "save stops a running recording first";
  kept_ = 1;
  EXPECT_EQ(Mode(), "stopped");
  EXPECT_EQ(ReadWav("1.wav").bytes, Cat(first, second));
}

TEST_F(MciRecord, RecordAfterStopAppendsAndSaveLeavesNothingUnsaved) {
  ASSERT_EQ(Send(kOpen), 0u);
  EXPECT_EQ(Send(kStop), 0u) << "stop when not recording is harmless";
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> first = Feed(Pattern(8192, 5));
  ASSERT_EQ(Send(kStop), 0u);
  Feed(Pattern(3072, 7));
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> second = Feed(Pattern(8192, 6));
  ASSERT_EQ(Send("save mysound both.wav"), 0u);
  ASSERT_EQ(Send("save mysound again.wav"), 0u);
  kept_ = 2;
  ASSERT_EQ(Send(kClose), 0u);
  EXPECT_EQ(folder_.Entries(), (std::set<std::string>{"again.wav", "both.wav"}));
  Wav both = ReadWav("both.wav");
  ExpectEightBitMono(both);
  EXPECT_EQ(both.bytes, Cat(first, second));
  EXPECT_TRUE(ReadWav("again.wav").bytes.empty()) << "the second save had nothing new";
}

// A name that exists is never replaced, whatever it is; the recording
// stays for a save under a free name.
TEST_F(MciRecord, SaveNeverReplacesAName) {
  std::ofstream("1.wav") << "someone else's";
  fs::create_symlink("nowhere", "2.wav");
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> sound = Feed(Pattern(4096, 11));
  for (const char* name : {"1.wav", "2.wav"}) EXPECT_NE(Send(std::string("save mysound ") + name), 0u) << name;
  EXPECT_EQ(Send("save mysound 3.wav"), 0u);
  kept_ = 3;
  std::ifstream in("1.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  EXPECT_EQ(fs::read_symlink("2.wav"), "nowhere");
  EXPECT_EQ(ReadWav("3.wav").bytes, sound);
}

TEST_F(MciRecord, ClosedAliasRefusesEverythingAndDoesNothing) {
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kClose), 0u);
  for (const char* text : {kSet, kRecord, kStop, "save mysound 1.wav", "status mysound mode", kClose})
    EXPECT_EQ(Send(text), MCIERR_INVALID_DEVICE_NAME) << text;
  EXPECT_EQ(server_->SourceOutputCount(), 1);
  EXPECT_TRUE(folder_.Entries().empty());
}

TEST_F(MciRecord, ServerGoneKeepsWhatWasRecordedAndRecordingGoesOnWhenItIsBack) {
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kSet), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> sound = Feed(Pattern(12288, 8));
  server_->Stop();
  ASSERT_TRUE(zvtest::PumpUntil(zvtest::Disconnected));
  // The capture waits for the server, and the recording with it.
  EXPECT_EQ(Mode(), "recording");
  ASSERT_EQ(Send(kStop), 0u);
  ASSERT_EQ(Send("save mysound 1.wav"), 0u);
  ASSERT_EQ(Send(kClose), 0u);
  Wav w = ReadWav("1.wav");
  ExpectEightBitMono(w);
  EXPECT_EQ(w.bytes, sound);

  // Back on the same socket: the same capture records again.
  server_->Start();
  ASSERT_TRUE(zvtest::PumpUntil([&] { return server_->SourceOutputCount() == 1; }));
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kSet), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> more = Feed(Pattern(4096, 12));
  ASSERT_EQ(Send(kStop), 0u);
  ASSERT_EQ(Send("save mysound 2.wav"), 0u);
  kept_ = 2;
  ASSERT_EQ(Send(kClose), 0u);
  EXPECT_EQ(folder_.Entries(), (std::set<std::string>{"1.wav", "2.wav"}));
  EXPECT_EQ(ReadWav("2.wav").bytes, more);
}

// The folder goes away under a recording: the save fails and leaves
// nothing, and no new recording can begin there.
TEST_F(MciRecord, FolderGoneRefusesSaveAndRecord) {
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  Feed(Pattern(4096, 12));
  const fs::path folder = fs::current_path();
  if (UnnamedFiles()) {
    ASSERT_TRUE(fs::remove(folder)) << "the recording showed in the folder";
  } else {
    fs::remove_all(folder);
  }
  EXPECT_EQ(Send("save mysound 1.wav"), MCIERR_FILE_NOT_SAVED);
  EXPECT_EQ(Send(kClose), 0u);
  ASSERT_EQ(Send(kOpen), 0u);
  EXPECT_EQ(Send(kRecord), MCIERR_FILE_WRITE);
  EXPECT_EQ(Mode(), "stopped");
  EXPECT_FALSE(fs::exists(folder));
}

// Every outcome says on zv.recorder what became of the sound and why:
// the folder chosen, a file saved (name and bytes), a save refused, a
// recording discarded, a record refused.
TEST_F(MciRecord, EveryOutcomeIsTold) {
  zvtest::LogCapture log("zv.recorder=true");
  const std::string folder = fs::current_path().string();
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> sound = Feed(Pattern(4096, 13));
  ASSERT_EQ(Send("save mysound 1.wav"), 0u);
  kept_ = 1;
  EXPECT_EQ(log.With({"zv.recorder: recordings go to " + folder}).size(), 1u) << log.All();
  EXPECT_EQ(log.With({"zv.recorder: saved 1.wav: " + std::to_string(sound.size()) + " bytes"}).size(), 1u)
      << log.All();

  ASSERT_EQ(Send(kRecord), 0u);
  const std::vector<uint8_t> more = Feed(Pattern(2048, 14));
  EXPECT_NE(Send("save mysound 1.wav"), 0u);
  EXPECT_EQ(log.With({"1.wav not saved", "a file of that name exists"}).size(), 1u) << log.All();
  ASSERT_EQ(Send(kClose), 0u);
  EXPECT_EQ(log.With({"recording discarded: " + std::to_string(more.size()) + " bytes"}).size(), 1u) << log.All();

  ASSERT_EQ(Send(kOpen), 0u);
  if (UnnamedFiles()) {
    ASSERT_TRUE(fs::remove("1.wav") && fs::remove(folder));
  } else {
    fs::remove_all(folder);
  }
  kept_ = 0;
  EXPECT_EQ(Send(kRecord), MCIERR_FILE_WRITE);
  EXPECT_EQ(log.With({"record refused: the recordings folder " + folder + " is gone"}).size(), 1u) << log.All();
  EXPECT_EQ(log.With({"recordings go to"}).size(), 1u) << "the same folder told again\n" << log.All();
}

// The folder is a path: deleted, or moved away, and made again at the same
// path, the new folder takes the recording under way and the ones after it;
// the old one gets nothing.
TEST_F(MciRecord, FolderMadeAgainIsUsedAgain) {
  const fs::path folder = fs::current_path();
  const fs::path moved = folder.string() + "-old";
  struct Row {
    const char* what;
    std::function<void()> takeAway;
  };
  const Row rows[] = {
      {"deleted", [&] { fs::remove_all(folder); }},
      {"moved away", [&] { fs::rename(folder, moved); }},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Send(kOpen), 0u);
    ASSERT_EQ(Send(kRecord), 0u);
    const std::vector<uint8_t> before = Feed(Pattern(4096, 15));
    row.takeAway();
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string first = std::to_string(++number) + ".wav";
    EXPECT_EQ(Send("save mysound " + first), 0u);
    EXPECT_EQ(Send(kClose), 0u);
    ASSERT_EQ(Send(kOpen), 0u);
    ASSERT_EQ(Send(kRecord), 0u);
    const std::vector<uint8_t> after = Feed(Pattern(4096, 16));
    const std::string second = std::to_string(++number) + ".wav";
    EXPECT_EQ(Send("save mysound " + second), 0u);
    EXPECT_EQ(Send(kClose), 0u);
    EXPECT_EQ(ReadWav((folder / first).string()).bytes, before);
    EXPECT_EQ(ReadWav((folder / second).string()).bytes, after);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(moved / first, ec) || fs::exists(moved / second, ec)) << "written to the old folder";
    fs::remove_all(moved, ec);
  }
  kept_ = 4;
}

// Where the disk makes no unnamed files, the stand-in is hidden and locked
// while in use, and a stand-in that no running recorder holds (its process
// was killed) is removed; nothing else is touched.
TEST_F(MciRecord, StandInIsHiddenAndLockedAndLeftoversGo) {
  if (UnnamedFiles()) GTEST_SKIP() << "this disk makes unnamed files";
  const std::string killed = std::string(kHidden) + "killed01.wav", running = std::string(kHidden) + "running1.wav";
  const std::string notOurs = std::string(kHidden) + "notours.txt";
  std::ofstream(killed) << "RIFF";
  std::ofstream(notOurs) << "x";
  const int held = open(running.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto standIns = [&] {
    std::set<std::string> names;
    for (const auto& e : folder_.Entries())
      if (e.starts_with(kHidden) && e.ends_with(".wav") && e != running) names.insert(e);
    return names;
  };
  ASSERT_EQ(Send(kOpen), 0u);
  ASSERT_EQ(Send(kRecord), 0u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running)) << "another recorder's file was removed";
  EXPECT_TRUE(fs::exists(notOurs));
  ASSERT_EQ(standIns().size(), 1u);
  const int other = open(standIns().begin()->c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the stand-in in use is not locked";
  close(other);
  const std::vector<uint8_t> sound = Feed(Pattern(4096, 13));
  ASSERT_EQ(Send("save mysound 1.wav"), 0u);
  EXPECT_TRUE(standIns().empty());
  EXPECT_EQ(ReadWav("1.wav").bytes, sound);
  ASSERT_EQ(Send(kRecord), 0u);
  Feed(Pattern(1024, 14));
  ASSERT_EQ(Send(kClose), 0u);
  EXPECT_TRUE(standIns().empty());
  close(held);
  kept_ = 3;
}

// Without a running capture there is nothing to record from.
TEST(MciNoCapture, RecordIsRefusedAndLeavesNothing) {
  TempFolder folder;
  ASSERT_EQ(Send(kOpen), 0u);
  EXPECT_EQ(Send(kRecord), MCIERR_DEVICE_NOT_READY);
  EXPECT_EQ(Mode(), "stopped");
  EXPECT_EQ(Send(kClose), 0u);
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
