// SPDX-License-Identifier: GPL-3.0-or-later
// The error reporter: the box, its owner, what runs while it is open, and
// what comes back after it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/ComCtrls.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/Spin.h"
#include "vcl/StdCtrls.h"
#include "vcl/SysUtils.h"

namespace {

using zvtest::WaitUntil;

// A window with two edits, the second focused, active.
class ErrorBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TForm>();
    form->SetClientSize(200, 200);
    first = new TEdit(form.get());
    first->SetBounds(0, 0, 80, 20);
    second = new TEdit(form.get());
    second->SetBounds(0, 30, 80, 20);
    ASSERT_TRUE(ShowActive(form.get()));
    second->setFocus();
    // Focus may arrive with later events. A failure here ends the set-up and the test body does
    // not run, so each test can count on second having the focus.
    ASSERT_TRUE(WaitUntil([&] { return second->hasFocus(); }));
  }
  std::unique_ptr<TForm> form;
  TEdit* first = nullptr;
  TEdit* second = nullptr;
};

TEST_F(ErrorBoxTest, TheBox) {
  BoxAnswerer boxes;
  Application->ShowException(Exception("Микшеры не найден"));
  Application->ShowException(std::runtime_error("Не удается открыть миксер по умолчанию"));
  try {
    // An int is no std::exception and carries no message, so below only a text that is not empty
    // can be asked for.
    throw 42;
  } catch (...) {
    // Takes no argument, so it must be called inside the catch block, while the exception is still
    // the current one.
    Application->HandleException();
  }
  ASSERT_EQ(boxes.seen.size(), 3u);
  const BoxSeen& b = boxes.seen[0];
  // The reporter ends the message with a full stop: the text thrown above has none.
  EXPECT_EQ(b.text, QString::fromUtf8("Микшеры не найден."));
  EXPECT_EQ(b.caption, Application->Title());
  EXPECT_EQ(b.icon, QMessageBox::Critical);
  EXPECT_EQ(b.buttons, 1);
  EXPECT_EQ(b.standard, QMessageBox::Ok);
  EXPECT_EQ(b.parent, form.get()) << "owned by the active window";
  EXPECT_EQ(b.modality, Qt::ApplicationModal);
  EXPECT_EQ(boxes.seen[1].text, QString::fromUtf8("Не удается открыть миксер по умолчанию."));
  EXPECT_FALSE(boxes.seen[2].text.isEmpty()) << "anything thrown is reported";
}

TEST(ErrorBoxNoWindow, OwnedByTheHiddenApplicationWindow) {
  // A window left active by an earlier test would own the box instead, and the check of the parent
  // would mean nothing.
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  BoxAnswerer boxes;
  Application->ShowException(Exception("x"));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].parent, Application->HiddenWindow());
  EXPECT_FALSE(Application->HiddenWindow()->isVisible());
}

TEST_F(ErrorBoxTest, ActiveWindowAndFocusComeBack) {
  bool boxWasActive = false;
  BoxAnswerer boxes([&](QMessageBox* box) {
    // The box must really take the activation from the form before it closes, or there would be
    // nothing to bring back. It is accepted even when this wait fails, so that ShowException can
    // return and the failure shows below.
    boxWasActive = QTest::qWaitForWindowActive(box, 5000);
    box->accept();
  });
  Application->ShowException(Exception("x"));
  EXPECT_TRUE(boxWasActive);
  // The window system hands the activation back in its own time, so it is waited for before the
  // focus is read.
  EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == form.get(); }));
  EXPECT_EQ(QApplication::focusWidget(), second);
}

// Timers and posted messages go on while the box is open, and an error
// raised by one of them opens a further box over the first.
TEST_F(ErrorBoxTest, MonitorGoesOnWhileOpen) {
  std::vector<std::string> events;
  int ticks = 0;
  TTimer timer(nullptr);
  timer.SetInterval(10);
  timer.SetOnTimer([&](TObject*) { ++ticks; });
  form->BindMessage(0x3C0, [&](TMessage&) { events.push_back("notice"); });
  form->BindMessage(0x3D1, [&](TMessage&) {
    events.push_back("failing notice");
    // Leaves the handler while the first box's loop is running, and comes back as a second box
    // with the text "second."
    throw Exception("second");
  });
  std::vector<QPointer<QMessageBox>> open;
  BoxAnswerer boxes([&](QMessageBox* box) {
    events.push_back("shown " + box->text().toStdString());
    open.push_back(box);
    // Only the first box posts. If the second did too, its failing notice would open a third, and
    // so on.
    if (open.size() == 1) {
      // Posted messages wait for the event loop, so both handlers run after this callback has
      // returned, with the first box still open.
      PostMessage(form->Handle(), 0x3C0, 0, 0);
      PostMessage(form->Handle(), 0x3D1, 0, 0);
    }
  });
  // Closes the newest box once the monitor has shown signs of life in it.
  QTimer closer;
  const int ticksBefore = ticks;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // Only once both boxes have been seen, newest first.
    if (boxes.seen.size() < 2 || open.empty() || ticks < ticksBefore + 3) return;
    QPointer<QMessageBox> top = open.back();
    // Taken off before the box closes, so that the next timeout finds the one beneath: "second."
    // goes first, then "first.", whose ShowException is the outer call and returns last.
    open.pop_back();
    events.push_back("closing " + top->text().toStdString());
    top->accept();
  });
  closer.start(20);
  Application->ShowException(Exception("first"));
  closer.stop();
  // The order is the proof: both notices stand between the two "shown" entries, so they ran while
  // the first box was open.
  EXPECT_EQ(events, (std::vector<std::string>{"shown first.", "notice", "failing notice", "shown second.",
                                              "closing second.", "closing first."}));
  EXPECT_GE(ticks, ticksBefore + 3);
}

TEST_F(ErrorBoxTest, CaptureIsCancelledFirst) {
  auto* bar = new TTrackBar(form.get());
  bar->SetBounds(100, 0, 45, 150);
  auto* spin = new TSpinEdit(form.get());
  spin->SetBounds(100, 160, 49, 22);
  int changes = 0;
  bar->OnChange = [&](TObject*) { ++changes; };
  bar->setSliderDown(true);  // a drag in progress
  // Moves the thumb from 0 to 4 and fires OnChange once, which is the one change counted below.
  bar->setSliderPosition(4);
  spin->UpButton()->setDown(true);  // an arrow held down
  ASSERT_EQ(changes, 1);
  // Both start as true, so the test fails if the callback never runs.
  bool barDown = true, arrowDown = true;
  BoxAnswerer boxes([&](QMessageBox* box) {
    // Read while the box is open: looking after ShowException returns could not tell whether the
    // release came before the box or after it.
    barDown = bar->isSliderDown();
    arrowDown = spin->UpButton()->isDown();
    box->accept();
  });
  Application->ShowException(Exception("x"));
  EXPECT_FALSE(barDown);
  EXPECT_FALSE(arrowDown);
  // An ordinary release of the slider fires OnChange once more and would make this 2.
  EXPECT_EQ(changes, 1) << "cancelling is no scroll";
  EXPECT_EQ(bar->Position(), 4);
}

TEST_F(ErrorBoxTest, ErrorEscapingAnyEventHandlerIsReportedByTheLoop) {
  BoxAnswerer boxes;
  // Thrown from a timer with no caller of ours to catch it. It fires only when events are handled,
  // which the wait below does between its looks.
  QTimer::singleShot(0, form.get(), [] { throw Exception("late"); });
  ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1; }));
  EXPECT_EQ(boxes.seen[0].text, "late.");
}

}  // namespace
