// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder's pure rules, without a server: how a command text is read,
// and the WAV header written for a length, read back field by field (and
// by libsndfile for lengths a file can hold here).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recorder/MciCommand.h"
#include "recorder/WaveHeader.h"

namespace {

using zv::mci::Verb;

// GoogleTest takes only letters, digits and underscores in a case name, so every other character
// of the label becomes '_': "2^32" gives "2_32". Labels that differ only in punctuation or blanks
// would come out equal, and the names within one suite must be unique.
std::string CaseName(const char* what) {
  std::string name;
  // std::isalnum is undefined for a negative value other than EOF, and a plain char may be
  // negative, hence the cast.
  for (const char* c = what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// ---------------------------------------------------------------- commands

struct ParseCase {
  // The label is used only for the test's name and is not part of what is parsed.
  const char* what;
  std::string text;
  // 0 means the text is accepted.
  MCIERROR error;
  // Rows refused as empty or as an unknown command still have to fill this in; they put kOpen
  // there, and the test does not compare it.
  Verb verb;
  // Spelled as in the text, case included: "STATUS MYSOUND MODE" expects "MYSOUND". It is empty
  // where the text is refused before an alias is reported.
  std::string alias;
  // Empty for every row but an accepted save.
  std::string file;
};

class MciParseRules : public ::testing::TestWithParam<ParseCase> {};

// One text goes through Parse for each row. Alias and file are compared for refused texts too, so
// a row also fixes how much a caller may learn from a text that failed.
TEST_P(MciParseRules, ReadsTheText) {
  const ParseCase& c = GetParam();
  const zv::mci::Command got = zv::mci::Parse(c.text);
  EXPECT_EQ(got.error, c.error);
  // The verb means nothing once the text is refused before it is known.
  if (c.error != MCIERR_MISSING_COMMAND_STRING && c.error != MCIERR_UNRECOGNIZED_COMMAND) {
    // Compared as int so that a mismatch prints the two numbers.
    EXPECT_EQ(static_cast<int>(got.verb), static_cast<int>(c.verb));
  }
  EXPECT_EQ(got.alias, c.alias);
  EXPECT_EQ(got.file, c.file);
}

// 100 * 1024 = 102400 letters without a blank, so the whole text is a single word.
const std::string kLong(100 * 1024, 'x');

// An open that fails reports no alias, even when the name was read before the fault, as in "alias
// a now"; set, stop, status and save report theirs along with the error. Numbers are decimal, so
// "08" is accepted as 8. 4294975296 is 2^32 + 8000: a reader that kept only the low 32 bits would
// see the permitted 8000, so overflow has to be noticed while the digits are read.
INSTANTIATE_TEST_SUITE_P(
    Texts, MciParseRules,
    ::testing::Values(
        // The program's own texts.
        ParseCase{"program open", "OPEN NEW TYPE WAVEAUDIO ALIAS mysound", 0, Verb::kOpen, "mysound", ""},
        ParseCase{"program set",
                  "SET mysound TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000", 0,
                  Verb::kSet, "mysound", ""},
        ParseCase{"program record", "RECORD mysound", 0, Verb::kRecord, "mysound", ""},
        ParseCase{"program stop", "STOP mysound", 0, Verb::kStop, "mysound", ""},
        ParseCase{"program save", "save mysound 12.wav", 0, Verb::kSave, "mysound", "12.wav"},
        ParseCase{"program close", "close mysound ", 0, Verb::kClose, "mysound", ""},
        ParseCase{"status", "status mysound mode", 0, Verb::kStatus, "mysound", ""},
        // Spacing and case.
        ParseCase{"tabs and runs of blanks", "  open\tNew   type WaveAudio\t\talias  Rec1  ", 0, Verb::kOpen,
                  "Rec1", ""},
        ParseCase{"line ends are blanks", "RECORD\r\nmysound\r\n", 0, Verb::kRecord, "mysound", ""},
        ParseCase{"items in any order", "\tSet rec1 channels 1   TIME format Ms bitspersample 08\t", 0, Verb::kSet,
                  "rec1", ""},
        ParseCase{"alias before type", "open new alias a type waveaudio", 0, Verb::kOpen, "a", ""},
        ParseCase{"status in capitals", "STATUS MYSOUND MODE", 0, Verb::kStatus, "MYSOUND", ""},
        // File names: the raw rest of the text; quotes keep outer blanks.
        ParseCase{"blanks inside a name", "save mysound  a b.wav  \t", 0, Verb::kSave, "mysound", "a b.wav"},
        ParseCase{"quoted with blanks", "save mysound \" 5 .wav\"", 0, Verb::kSave, "mysound", " 5 .wav"},
        ParseCase{"quoted, blanks after", "save mysound \"x.wav\" \t", 0, Verb::kSave, "mysound", "x.wav"},
        ParseCase{"inner quote", "save mysound a\"b.wav", 0, Verb::kSave, "mysound", "a\"b.wav"},
        ParseCase{"shell words stay words", "save mysound $(touch x);`y`.wav", 0, Verb::kSave, "mysound",
                  "$(touch x);`y`.wav"},
        ParseCase{"letters beyond ASCII", "save mysound запись.wav", 0, Verb::kSave, "mysound", "запись.wav"},
        ParseCase{"quoted alias is a name like any", "RECORD \"mysound\"", 0, Verb::kRecord, "\"mysound\"", ""},
        // Refused before any alias is known.
        ParseCase{"empty", "", MCIERR_MISSING_COMMAND_STRING, Verb::kOpen, "", ""},
        ParseCase{"blanks only", " \t\r\n ", MCIERR_MISSING_COMMAND_STRING, Verb::kOpen, "", ""},
        ParseCase{"unknown command", "play mysound", MCIERR_UNRECOGNIZED_COMMAND, Verb::kOpen, "", ""},
        ParseCase{"binary bytes", "\x01\xff\x80\x7f mysound", MCIERR_UNRECOGNIZED_COMMAND, Verb::kOpen, "", ""},
        ParseCase{"100 kB word", kLong, MCIERR_UNRECOGNIZED_COMMAND, Verb::kOpen, "", ""},
        ParseCase{"missing alias", "stop   ", MCIERR_MISSING_PARAMETER, Verb::kStop, "", ""},
        ParseCase{"open alone", "open", MCIERR_MISSING_PARAMETER, Verb::kOpen, "", ""},
        ParseCase{"open a file", "open take.wav type waveaudio alias a", MCIERR_UNSUPPORTED_FUNCTION, Verb::kOpen, "",
                  ""},
        ParseCase{"open other type", "open new type cdaudio alias a", MCIERR_UNSUPPORTED_FUNCTION, Verb::kOpen, "",
                  ""},
        ParseCase{"open alias without name", "open new type waveaudio alias", MCIERR_MISSING_PARAMETER, Verb::kOpen,
                  "", ""},
        ParseCase{"open without alias", "open new type waveaudio", MCIERR_MISSING_PARAMETER, Verb::kOpen, "", ""},
        ParseCase{"open with unknown word", "open new type waveaudio alias a now", MCIERR_UNRECOGNIZED_KEYWORD,
                  Verb::kOpen, "", ""},
        // Faults told after the alias: a text for an alias not open is
        // refused as such first.
        ParseCase{"extra word", "STOP mysound now", MCIERR_UNRECOGNIZED_KEYWORD, Verb::kStop, "mysound", ""},
        ParseCase{"unknown item", "set other loudness 3", MCIERR_UNRECOGNIZED_KEYWORD, Verb::kSet, "other", ""},
        ParseCase{"nothing to set", "set mysound", MCIERR_MISSING_PARAMETER, Verb::kSet, "mysound", ""},
        ParseCase{"missing number", "set mysound channels", MCIERR_MISSING_PARAMETER, Verb::kSet, "mysound", ""},
        ParseCase{"time format cut short", "set mysound time format", MCIERR_MISSING_PARAMETER, Verb::kSet,
                  "mysound", ""},
        ParseCase{"time without format", "set mysound time ms", MCIERR_UNRECOGNIZED_KEYWORD, Verb::kSet, "mysound",
                  ""},
        ParseCase{"frames", "set mysound time format frames", MCIERR_UNSUPPORTED_FUNCTION, Verb::kSet, "mysound", ""},
        ParseCase{"16 bits", "SET mysound BITSPERSAMPLE 16", MCIERR_UNSUPPORTED_FUNCTION, Verb::kSet, "mysound", ""},
        ParseCase{"good then bad", "set mysound channels 1 samplespersec 44100", MCIERR_UNSUPPORTED_FUNCTION,
                  Verb::kSet, "mysound", ""},
        ParseCase{"word for a number", "set mysound bitspersample eight", MCIERR_BAD_INTEGER, Verb::kSet, "mysound",
                  ""},
        ParseCase{"negative", "set mysound channels -1", MCIERR_BAD_INTEGER, Verb::kSet, "mysound", ""},
        ParseCase{"digits then letters", "set mysound bytespersec 8000Hz", MCIERR_BAD_INTEGER, Verb::kSet, "mysound",
                  ""},
        ParseCase{"2^32", "set mysound samplespersec 4294967296", MCIERR_BAD_INTEGER, Verb::kSet, "mysound", ""},
        ParseCase{"2^32 + 8000, wrapping to 8000", "set mysound samplespersec 4294975296", MCIERR_BAD_INTEGER,
                  Verb::kSet, "mysound", ""},
        ParseCase{"status without item", "status mysound", MCIERR_MISSING_PARAMETER, Verb::kStatus, "mysound", ""},
        ParseCase{"unknown status item", "status mysound volume", MCIERR_UNRECOGNIZED_KEYWORD, Verb::kStatus,
                  "mysound", ""},
        ParseCase{"missing file name", "save mysound \t ", MCIERR_MISSING_PARAMETER, Verb::kSave, "mysound", ""},
        ParseCase{"empty quoted name", "save mysound \"\"", MCIERR_MISSING_PARAMETER, Verb::kSave, "mysound", ""},
        ParseCase{"unbalanced quote", "save mysound \"1.wav", MCIERR_MISSING_PARAMETER, Verb::kSave, "mysound", ""},
        ParseCase{"words after a quoted name", "save mysound \"1.wav\" x", MCIERR_UNRECOGNIZED_KEYWORD, Verb::kSave,
                  "mysound", ""}),
    [](const auto& param) { return CaseName(param.param.what); });

// ---------------------------------------------------------------- WAV header

uint32_t Get32(const std::array<uint8_t, zv::wav::kHeaderBytes>& h, size_t at) {
  // Lowest byte first, whatever the byte order of the machine: DA FF FF FF reads as 0xFFFFFFDA.
  // Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24
  // as an int would reach the sign bit. The caller keeps at + 3 inside the header; nothing checks
  // it here.
  return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
}
uint16_t Get16(const std::array<uint8_t, zv::wav::kHeaderBytes>& h, size_t at) {
  // The bytes are promoted to int for the shift, and the result is at most 0xFFFF, so the cast
  // back loses nothing.
  return static_cast<uint16_t>(h[at] | h[at + 1] << 8);
}
std::string Tag(const std::array<uint8_t, zv::wav::kHeaderBytes>& h, size_t at) {
  // The length is given because a tag in the header has no terminating zero. The blank in "fmt "
  // counts as its fourth character.
  return std::string(reinterpret_cast<const char*>(h.data() + at), 4);
}

// Each length gets a header whose fields are read at fixed offsets. Only the two sizes depend on
// the length; the other fields must stay the same in every row.
TEST(WavHeader, FieldsForEveryLengthUpToTheLimitsOfTheSizes) {
  constexpr uint64_t kMax = 0xFFFFFFDA;  // 36 + it is the largest even RIFF size
  // The limit rows below are built from kMax, so the test stops here if the code's own limit
  // differs.
  ASSERT_EQ(zv::wav::kMaxSoundBytes, kMax);
  struct Case {
    // 64 bits wide, so that lengths no size field can hold can be asked for as well.
    uint64_t bytes;
    uint32_t data;  // the data size told
    uint32_t riff;  // the RIFF size told
  };
  // Up to the limit, riff = 36 + data + (data & 1). For kMax - 1 that is 36 + 0xFFFFFFD9 + 1 =
  // 0xFFFFFFFE, the same as for kMax, which needs no pad. The rows past the limit catch wrapping:
  // 2^32 + 8000 cut to 32 bits would tell 8000, and adding to UINT64_MAX would start again near
  // zero.
  const std::vector<Case> cases = {
      {0, 0, 36},
      {1, 1, 38},  // an odd length is padded to even
      {2, 2, 38},
      {8000, 8000, 8036},
      {28800000, 28800000, 28800036},  // an hour
      {kMax - 1, 0xFFFFFFD9, 0xFFFFFFFE},
      {kMax, 0xFFFFFFDA, 0xFFFFFFFE},
      // Beyond what 32 bits can tell: the most they can.
      {kMax + 1, 0xFFFFFFDA, 0xFFFFFFFE},
      {0xFFFFFFFF, 0xFFFFFFDA, 0xFFFFFFFE},
      {uint64_t{1} << 32, 0xFFFFFFDA, 0xFFFFFFFE},
      {(uint64_t{1} << 32) + 8000, 0xFFFFFFDA, 0xFFFFFFFE},
      {UINT64_MAX, 0xFFFFFFDA, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes " + std::to_string(c.bytes));
    const auto h = zv::wav::Header(c.bytes);
    EXPECT_EQ(Tag(h, 0), "RIFF");
    // This size leaves out the tag and itself, the first 8 bytes, which is why an empty sound in a
    // 44-byte header tells 36.
    EXPECT_EQ(Get32(h, 4), c.riff);
    EXPECT_EQ(Tag(h, 8), "WAVE");
    EXPECT_EQ(Tag(h, 12), "fmt ");
    // The 16 bytes are those from offset 20 up to the "data" tag at 36.
    EXPECT_EQ(Get32(h, 16), 16u);     // fmt chunk size
    EXPECT_EQ(Get16(h, 20), 1u);      // PCM
    EXPECT_EQ(Get16(h, 22), 1u);      // mono
    EXPECT_EQ(Get32(h, 24), 8000u);   // samples a second
    // Samples a second times block align: 8000 * 1.
    EXPECT_EQ(Get32(h, 28), 8000u);   // bytes a second
    EXPECT_EQ(Get16(h, 32), 1u);      // block align
    EXPECT_EQ(Get16(h, 34), 8u);      // bits
    EXPECT_EQ(Tag(h, 36), "data");
    // The pad byte is not counted here, only in the RIFF size: one byte of sound tells 1 here and
    // 38 there.
    EXPECT_EQ(Get32(h, 40), c.data);
  }
}

// A header with its sound (and pad byte) is a file libsndfile reads back
// whole.
TEST(WavHeader, ReadBackByLibsndfile) {
  // A writable array, because mkstemp puts the chosen name over the X's.
  char path[] = "/tmp/zv-wav-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed. The file itself stays, and each round below opens it again by path
  // and cuts it to nothing first.
  close(fd);
  // Empty, odd and even lengths: 1 and 1023 need the pad byte, the others do not.
  for (uint64_t n : {0u, 1u, 2u, 1023u, 8000u}) {
    SCOPED_TRACE("bytes " + std::to_string(n));
    std::vector<uint8_t> sound(n);
    // 37 is odd, so the values repeat only after 256 bytes (11, 48, 85 and so on), and a lost or
    // shifted byte shows in the comparison.
    for (size_t i = 0; i < n; ++i) sound[i] = static_cast<uint8_t>(i * 37 + 11);
    const auto h = zv::wav::Header(n);
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(h.data(), 1, h.size(), f);
    // An empty vector may give a null data(), so nothing is written for it.
    if (n) std::fwrite(sound.data(), 1, n, f);
    // The pad byte the header has already counted in its RIFF size for an odd length.
    if (n & 1) std::fputc(0, f);
    // Closing flushes the buffered bytes; libsndfile opens the file by path and would otherwise
    // miss them.
    std::fclose(f);

    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* s = sf_open(path, SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) tells why the last open failed.
    ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 8000);
    // A frame is one byte here, mono at 8 bits, so frames and bytes are the same count.
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(n));
    // Eight bytes more than the sound, so that a pad byte taken for sound would be read too and
    // make the result too long.
    std::vector<uint8_t> back(n + 8);
    // The read fills the buffer at its full size first, and the resize then cuts it to the count
    // returned: for n = 1, from 9 bytes to 1.
    back.resize(static_cast<size_t>(sf_read_raw(s, back.data(), static_cast<sf_count_t>(back.size()))));
    sf_close(s);
    EXPECT_EQ(back, sound);
  }
  // All rounds share the one path, so it is removed only after the last.
  unlink(path);
}

}  // namespace
