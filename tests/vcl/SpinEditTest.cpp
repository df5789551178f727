// SPDX-License-Identifier: GPL-3.0-or-later
// The spin field: reading, correction on leaving, arrow steps, key filter,
// OnChange.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QString>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/Forms.h"
#include "vcl/Spin.h"
#include "vcl/SysUtils.h"

namespace {

using zvtest::WaitUntil;

// A window with two fields (range 0..100) side by side; the first has the focus.
class SpinEditTest : public ::testing::Test {
 protected:
  // Values are set while loading and before OnChange is assigned, so changesA starts empty. The
  // focus is awaited because the tests send keys straight to the editor.
  void SetUp() override {
    form = std::make_unique<TForm>();
    form->BeginLoading();
    a = new TSpinEdit(form.get());
    a->SetBounds(10, 10, 49, 22);
    a->SetTabOrder(0);
    a->SetValue(50);
    b = new TSpinEdit(form.get());
    b->SetBounds(10, 40, 49, 22);
    b->SetTabOrder(1);
    b->SetValue(20);
    form->SetClientSize(100, 80);
    form->EndLoading();
    a->OnChange = [this](TObject* s) {
      EXPECT_EQ(s, a);
      changesA.push_back(a->Text());
    };
    ASSERT_TRUE(ShowActive(form.get()));
    a->Editor()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return a->Editor()->hasFocus(); }));
  }
  // Tab goes from order 0 to order 1, that is from a to b. The key is handled before keyClick
  // returns, so any correction of a is done by then. A failed ASSERT here leaves only this helper;
  // the calling test runs on.
  void LeaveA() {
    QTest::keyClick(a->Editor(), Qt::Key_Tab);
    ASSERT_TRUE(b->Editor()->hasFocus());
  }

  std::unique_ptr<TForm> form;
  TSpinEdit* a = nullptr;
  TSpinEdit* b = nullptr;
  std::vector<QString> changesA;
};

// Two ways to suppress OnChange are covered: loading the whole form, and the field's own
// SetLoading. The values still take effect, the last one winning: "7" over 30.
TEST_F(SpinEditTest, DefinitionValuesFireNothing) {
  EXPECT_EQ(a->Text(), "50");
  EXPECT_EQ(b->Value(), 20);
  int fired = 0;
  b->OnChange = [&](TObject*) { ++fired; };
  form->BeginLoading();
  b->SetValue(30);
  b->SetText("7");
  form->EndLoading();
  EXPECT_EQ(b->Text(), "7");
  EXPECT_EQ(fired, 0);
  b->SetLoading(true);
  b->SetText("8");
  b->SetLoading(false);
  EXPECT_EQ(fired, 0);
}

// What the field reads before and after the focus moves on, for texts
// that only paste or code can put there.
TEST_F(SpinEditTest, ReadingAndCorrectionOnLeaving) {
  // Three outcomes are mixed in the table. A readable number within 0..100 keeps its spelling, so
  // "0x1A" (26) stays. One outside is rewritten to the nearer limit: "$FF" is 15 * 16 + 15 = 255
  // and becomes "100". Text that is no 32-bit integer reads as 0 and is left alone, as with
  // "$FFFFFFFF".
  const struct {
    const char* text;
    int32_t before;
    const char* after;
  } cases[] = {
      {"150", 150, "100"},
      {"-7", -7, "0"},
      {"12a", 0, "12a"},
      {"007", 7, "007"},
      {"$FF", 255, "100"},
      {"0x1A", 26, "0x1A"},
      {"x1a", 26, "x1a"},
      {"-$10", -16, "0"},
      {"$FFFFFFFF", 0, "$FFFFFFFF"},
      {"2147483648", 0, "2147483648"},
      {"-2147483649", 0, "-2147483649"},
      {"2147483647", 2147483647, "100"},
      {"-2147483648", INT32_MIN, "0"},
      {"", 0, ""},
      {"+", 0, "+"},
      {"-", 0, "-"},
      {" 12", 12, " 12"},
      {"\t5", 0, "\t5"},  // a pasted tab is no leading blank
      {"+42", 42, "+42"},
      {"12 ", 0, "12 "},
      {"1.5", 0, "1.5"},
      {"1,5", 0, "1,5"},
      {"100", 100, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // LeaveA() left the focus on b in the previous row, so it has to be brought back before a can
    // be left again.
    a->Editor()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(a->Editor()->hasFocus());
    a->SetText(QString::fromUtf8(c.text));
    EXPECT_EQ(a->Value(), c.before);
    // Drops the entry made by SetText, so that only a change caused by leaving is counted.
    changesA.clear();
    LeaveA();
    EXPECT_EQ(a->Text(), QString::fromUtf8(c.after));
    // A correction is a change of the text like any other.
    EXPECT_EQ(changesA.size(), QString::fromUtf8(c.after) == QString::fromUtf8(c.text) ? 0u : 1u);
  }
}

TEST_F(SpinEditTest, ArrowSteps) {
  enum Via { Key, Button };
  // The step is taken from the value read, and the result is then limited to 0..100. "150" down
  // gives 149 and so "100"; limiting first would give 99. "12a" reads as 0, so down ends at "0", a
  // change of text though not of value. At 2147483647 the step up must not overflow.
  const struct {
    const char* text;
    int direction;
    Via via;
    const char* after;
    bool changed;
  } cases[] = {
      {"12a", +1, Key, "1", true},    {"12a", -1, Key, "0", true},     {"007", +1, Button, "8", true},
      {"007", -1, Button, "6", true}, {"100", +1, Key, "100", false},  {"100", +1, Button, "100", false},
      {"0", -1, Key, "0", false},     {"0", -1, Button, "0", false},   {"150", -1, Key, "100", true},
      {"-7", +1, Button, "0", true},  {"", +1, Key, "1", true},        {"2147483647", +1, Key, "100", true},
      {"-2147483648", -1, Key, "0", true}, {"50", +1, Key, "51", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.direction > 0 ? " up" : " down") + (c.via == Key ? " key" : " button"));
    a->SetText(QString::fromUtf8(c.text));
    changesA.clear();
    if (c.via == Key)
      QTest::keyClick(a->Editor(), c.direction > 0 ? Qt::Key_Up : Qt::Key_Down);
    else
      QTest::mouseClick(c.direction > 0 ? a->UpButton() : a->DownButton(), Qt::LeftButton);
    EXPECT_EQ(a->Text(), QString::fromUtf8(c.after));
    // Fatal on purpose: the index below needs the entry to exist.
    ASSERT_EQ(changesA.size(), c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_EQ(changesA[0], QString::fromUtf8(c.after));
    }
  }
}

TEST_F(SpinEditTest, ArrowClickMovesTheFocusFirst) {
  a->SetText("150");
  // Both handlers write to one list, which makes the order between the two fields visible: a is
  // corrected from 150 to 100 before b steps from 20 to 21.
  std::vector<QString> order;
  a->OnChange = [&](TObject*) { order.push_back("a=" + a->Text()); };
  b->OnChange = [&](TObject*) { order.push_back("b=" + b->Text()); };
  QTest::mouseClick(b->UpButton(), Qt::LeftButton);
  EXPECT_TRUE(b->Editor()->hasFocus());
  EXPECT_EQ(order, (std::vector<QString>{"a=100", "b=21"}));
}

// A held arrow steps at the press, then after 400 ms and every 100 ms until
// it is let go; letting go adds no step. Timers may come late under load,
// never early.
TEST_F(SpinEditTest, HeldArrowStepsAtThePressThenRepeats) {
  for (auto [button, sign] : {std::pair{b->UpButton(), +1}, std::pair{b->DownButton(), -1}}) {
    SCOPED_TRACE(sign > 0 ? "up" : "down");
    // Without a handler, the reset to 50 is not recorded as a step.
    b->OnChange = nullptr;
    b->SetValue(50);
    QElapsedTimer clock;
    std::vector<qint64> at;
    std::vector<int32_t> values;
    b->OnChange = [&](TObject*) {
      at.push_back(clock.elapsed());
      values.push_back(b->Value());
    };
    // The clock must run before the press, since the first step reads it from inside the handler.
    clock.start();
    QTest::mousePress(button, Qt::LeftButton);
    // The event loop has not run since the press, so this step comes from the press itself and not
    // from a timer.
    ASSERT_EQ(at.size(), 1u) << "no step at the press";
    EXPECT_EQ(values[0], 50 + sign);
    QTest::qWait(300);
    EXPECT_EQ(at.size(), 1u) << "a repeat before 400 ms";
    // Four entries are the press and three repeats, due about 400, 500 and 600 ms after it; the
    // long limit allows for a slow machine.
    ASSERT_TRUE(WaitUntil([&] { return at.size() >= 4; }, 3000)) << "no repeats while held";
    QTest::mouseRelease(button, Qt::LeftButton);
    const size_t held = at.size();
    // Longer than two repeat periods, so a timer still running after the release would show up.
    QTest::qWait(250);
    EXPECT_EQ(at.size(), held) << "a step after letting go";
    // Only lower bounds are checked, with 5 ms of slack: a late timer passes, an early one fails.
    EXPECT_GE(at[1] - at[0], 400 - 5);
    for (size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100 - 5) << "repeat " << i;
    // Each step moves by exactly one: 51, 52, 53 upwards, 49, 48, 47 downwards.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 50 + sign * static_cast<int32_t>(i + 1));
    // The handler refers to locals of this pass and must be gone before they are.
    b->OnChange = nullptr;
  }
}

TEST_F(SpinEditTest, TypedKeys) {
  a->SetText("");
  QTest::keyClicks(a->Editor(), "1a2");
  EXPECT_EQ(a->Text(), "12") << "letters are refused";
  // The filter judges single characters, not the whole text, so signs and the decimal mark are
  // accepted even where they make no number.
  QTest::keyClicks(a->Editor(), "+-");
  QTest::keyClicks(a->Editor(), QLocale().decimalPoint());
  EXPECT_EQ(a->Text(), "12+-" + QLocale().decimalPoint());
  QTest::keyClick(a->Editor(), Qt::Key_Backspace);
  QTest::keyClick(a->Editor(), Qt::Key_Home);
  QTest::keyClick(a->Editor(), Qt::Key_Delete);
  // Backspace took the decimal mark at the end, and Delete at the start took the 1.
  EXPECT_EQ(a->Text(), "2+-");
  changesA.clear();
  // These keys neither alter the text nor move the focus nor trigger a correction.
  QTest::keyClick(a->Editor(), Qt::Key_Return);
  QTest::keyClick(a->Editor(), Qt::Key_Enter);
  QTest::keyClick(a->Editor(), Qt::Key_Space);
  EXPECT_EQ(a->Text(), "2+-");
  EXPECT_TRUE(changesA.empty());
  EXPECT_TRUE(a->Editor()->hasFocus());
}

TEST_F(SpinEditTest, PasteCutAndUndoTakeAnything) {
  a->SetText("5");
  QGuiApplication::clipboard()->setText("abc");
  a->Editor()->selectAll();
  changesA.clear();
  // Pasting does not pass the filter for typed keys, so letters get in; the value then reads as 0.
  QTest::keyClick(a->Editor(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(a->Text(), "abc");
  EXPECT_EQ(a->Value(), 0);
  QTest::keyClick(a->Editor(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(a->Text(), "5");
  // Cut works on a selection, so the text is selected again after the undo.
  a->Editor()->selectAll();
  QTest::keyClick(a->Editor(), Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(a->Text(), "");
  EXPECT_EQ(changesA, (std::vector<QString>{"abc", "5", ""}));
}

TEST_F(SpinEditTest, OnChangeOnlyWhenTheTextChanges) {
  a->SetText("12");
  changesA.clear();
  QTest::keyClicks(a->Editor(), "3");  // typing
  a->SetText("123");                   // equal
  a->SetValue(123);                    // equal
  a->SetValue(7);                      // from code
  a->SetText("070");
  a->SetValue(70);                     // the text differs: "70"
  LeaveA();                            // in range: no correction
  // Seven actions, four entries. The comparison is on text, not on value: going from "070" to 70
  // counts, while setting 123 over "123" does not.
  EXPECT_EQ(changesA, (std::vector<QString>{"123", "7", "070", "70"}));
}

TEST_F(SpinEditTest, ErrorInOnChangeFromCodeRaisesToTheCaller) {
  a->OnChange = [](TObject*) { throw Exception("bad"); };
  EXPECT_THROW(a->SetValue(1), Exception);
  // The text is changed before the handler runs, and its exception does not take the change back.
  EXPECT_EQ(a->Text(), "1");
  BoxAnswerer boxes;
  // Here the caller is Qt's event delivery, which exceptions must not cross, so the error ends in
  // a box. The step from 1 to 2 stands as well.
  QTest::keyClick(a->Editor(), Qt::Key_Up);  // by the user: reported where it happens
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "bad.");
  EXPECT_EQ(a->Text(), "2");
}

TEST_F(SpinEditTest, LosingTheWindowActivationDoesNotCorrect) {
  a->SetText("150");
  changesA.clear();
  QWidget other;
  other.resize(50, 50);
  // Activating another window takes the focus from the editor without the user having moved on
  // within the form, so the unfinished text must survive.
  ASSERT_TRUE(ShowActive(&other));
  EXPECT_EQ(a->Text(), "150");
  ASSERT_TRUE(ShowActive(form.get()));
  EXPECT_TRUE(WaitUntil([&] { return a->Editor()->hasFocus(); }));
  EXPECT_EQ(a->Text(), "150");
  EXPECT_TRUE(changesA.empty());
  // The correction was only put off: moving to the other field still brings 150 down to 100.
  LeaveA();
  EXPECT_EQ(a->Text(), "100");
}

// Qt's own texts come from its Russian catalogue whatever the locale the
// test runs in: the field's context menu holds no English word.
TEST_F(SpinEditTest, ContextMenuIsRussian) {
  a->SetText("5");
  // createStandardContextMenu() hands the menu over to the caller, who has to delete it.
  std::unique_ptr<QMenu> menu(a->Editor()->createStandardContextMenu());
  std::vector<QString> items;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    // Keeps the part before the tab, which cuts off the shortcut, and removes the mnemonic mark:
    // "&Undo\tCtrl+Z" would become "Undo".
    items.push_back(action->text().section(u'\t', 0, 0).remove(u'&'));
  }
  // Undo, Redo, Cut, Copy, Paste, Delete, Select All; the words are the
  // catalogue's, so only their alphabet is checked. Shortcuts stay Latin.
  ASSERT_EQ(items.size(), 7u);
  for (const QString& item : items) {
    SCOPED_TRACE(qUtf8Printable(item));
    EXPECT_TRUE(std::any_of(item.begin(), item.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; }));
    EXPECT_FALSE(std::any_of(item.begin(), item.end(), [](QChar c) { return c.script() == QChar::Script_Latin; }));
  }
}

}  // namespace
