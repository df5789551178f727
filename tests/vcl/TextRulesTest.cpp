// SPDX-License-Identifier: GPL-3.0-or-later
// Integer conversion, the application title and the error text.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QString>
#include <cstdint>

#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

namespace {

struct ConvCase {
  const char* text;
  bool ok;
  int32_t value;
};

// The cases a spin field reads are in the spin field's table; these are the
// conversion's own edges: prefixes without digits, huge numbers, hex limits.
TEST(TryStrToInt, EdgesOfTheFormat) {
  const ConvCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"  5", true, 5},
      {"\t5", false, 0},  // blanks are spaces, not other white space
      {" \t5", false, 0},
      {"\n5", false, 0},
      {"\xc2\xa0" "5", false, 0},  // NO-BREAK SPACE
      {"$", false, 0},
      {"0x", false, 0},
      {"x", false, 0},
      {"-$", false, 0},
      {"$7FFFFFFF", true, 2147483647},
      {"-$80000000", true, INT32_MIN},
      {"$80000000", false, 0},
      {"0X7fffffff", true, 2147483647},
      {"$1G", false, 0},
      {"FF", false, 0},
      {"1e3", false, 0},
      {"99999999999999999999999999", false, 0},
      {"-99999999999999999999999999", false, 0},
      {"+-1", false, 0},
      {"1 2", false, 0},
      {"\xd9\xa3", false, 0},  // ARABIC-INDIC DIGIT THREE is no digit here
  };
  for (const auto& c : cases) {
    int32_t v = 12345;
    const bool ok = TryStrToInt(QString::fromUtf8(c.text), v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    else EXPECT_EQ(v, 12345) << "value written on failure: " << c.text;
  }
}

TEST(ApplicationTitle, FromTheProgramFile) {
  const struct {
    const char* path;
    const char* title;
  } cases[] = {
      {"/x/MONITOR.V2.EXE", "Monitor"},
      {"zvukolov", "zvukolov"},
      {"/usr/bin/ZvukoLov", "Zvukolov"},
      {"/opt/a.b/prog.bin", "prog"},
      {"/opt/x/mIXED", "mixed"},
      {"/opt/x/ЗВУК.exe", "Звук"},
      {"/opt/x/.hidden", ""},
      {"Q", "Q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TApplication::TitleFromProgramFile(QString::fromUtf8(c.path)), QString::fromUtf8(c.title)) << c.path;
}

TEST(ApplicationTitle, IsTheRunningProgramsOwn) {
  ASSERT_NE(Application, nullptr);
  EXPECT_EQ(Application->Title(), TApplication::TitleFromProgramFile(QCoreApplication::applicationFilePath()));
  EXPECT_TRUE(QGuiApplication::applicationDisplayName() == QCoreApplication::applicationName())
      << "a display name would be appended to every caption";
}

TEST(ErrorText, FullStopOnlyAfterCodesAboveIt) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"Не найдено устройств ввода", "Не найдено устройств ввода."},
      {"", ""},
      {"Done.", "Done."},
      {"a,", "a,"},          // 0x2C
      {"a-", "a-"},          // 0x2D
      {"a/", "a/."},         // 0x2F
      {"a ", "a "},          // blank
      {"why?", "why?."},
      {"5", "5."},
      {"end!", "end!"},      // 0x21
  };
  for (const auto& c : cases)
    EXPECT_EQ(TApplication::ErrorText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown)) << c.message;
}

}  // namespace
