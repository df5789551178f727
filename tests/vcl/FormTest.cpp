// SPDX-License-Identifier: GPL-3.0-or-later
// The form: automatic sizing, window properties, Tab order, window
// messages, close and the quit that follows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QWindow>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/ComCtrls.h"
#include "vcl/Forms.h"
#include "vcl/Gauges.h"
#include "vcl/Spin.h"
#include "vcl/StdCtrls.h"
#include "vcl/SysUtils.h"

namespace {

using zvtest::WaitUntil;

// A small window: a label, a gauge and a button at offsets, and a hidden edit.
class AutoSizeTest : public ::testing::Test {
 protected:
  // The controls are placed between BeginLoading and EndLoading, so the fit at the end sees the
  // finished layout and not a half-built one. Tests start from the fitted form, where the label no
  // longer stands at x 4 but at 0.
  void SetUp() override {
    form = std::make_unique<TForm>();
    QFont f(QStringLiteral("MS Sans Serif"));
    // A size in pixels does not scale with the screen's DPI, which keeps the label's measured
    // width comparable between screens.
    f.setPixelSize(11);
    form->setFont(f);
    form->BeginLoading();
    form->SetClientSize(325, 321);
    form->SetAutoSize(true);
    label = new TLabel(form.get());
    label->SetBounds(4, 0, 30, 13);
    label->SetCaption("0");
    gauge = new TGauge(form.get());
    gauge->SetBounds(12, 16, 44, 153);
    button = new TButton(form.get());
    button->SetBounds(134, 193, 85, 25);
    edit = new TEdit(form.get());
    edit->SetBounds(0, 256, 121, 21);
    edit->SetVisible(false);
    // AutoSize is already on and the controls are in place, so a fit at this point would have
    // shrunk the width to 215. The untouched 325 shows that fitting waits for EndLoading.
    EXPECT_EQ(form->ClientWidth(), 325) << "no fit while loading";
    form->EndLoading();
  }
  // The fixture deletes nothing but the form. The raw pointers below lead to controls built on
  // that form and must not be used once it is gone.
  std::unique_ptr<TForm> form;
  TLabel* label = nullptr;
  TGauge* gauge = nullptr;
  TButton* button = nullptr;
  TEdit* edit = nullptr;
};

// The same numbers are checked before and after showing. The second pass also proves that showing
// does not shift the controls again: a repeated shift by 4 would put the gauge at 4 instead of 8.
TEST_F(AutoSizeTest, FitsTheVisibleControls) {
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "not yet shown");
    if (shown) {
      ASSERT_TRUE(ShowActive(form.get()));
    }
    // The box runs from (4,0) to (219,218); the hidden edit takes no part.
    EXPECT_EQ(form->ClientWidth(), 215);
    EXPECT_EQ(form->ClientHeight(), 218);
    EXPECT_EQ(label->pos(), QPoint(0, 0));
    // The fit moves visible controls left by the box's old left edge: 12 - 4 = 8 here, 134 - 4 =
    // 130 for the button. Tops stay, because the label already stood at 0.
    EXPECT_EQ(gauge->geometry(), QRect(8, 16, 44, 153));
    EXPECT_EQ(button->geometry(), QRect(130, 193, 85, 25));
    // A hidden control is not shifted either; moved along with the others, the edit would stand at
    // -4.
    EXPECT_EQ(edit->geometry(), QRect(0, 256, 121, 21));
  }
}

// The rows build on each other: each starts from the state the previous one left, so reordering
// them or dropping one changes the expected sizes of those that follow.
TEST_F(AutoSizeTest, FitsAgainWhenControlsChange) {
  ASSERT_TRUE(ShowActive(form.get()));
  enum Step { LongCaption, HideButton, ShowEdit, HideEdit, ShowButton, ShortCaption, MoveGauge };
  const struct {
    Step step;
    int width, height;  // -1: the label's width
  } steps[] = {
      {LongCaption, -1, 218},  // reaches past the box: the window widens
      {HideButton, -1, 169},   // the gauge's bottom
      {ShowEdit, -1, 277},     // the edit's bottom, and its left (0) is now the box's left
      {HideEdit, -1, 169},
      {ShowButton, -1, 218},
      {ShortCaption, 215, 218},
      {MoveGauge, 215, 16 + 353},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(int(s.step));
    switch (s.step) {
      case LongCaption: label->SetCaption(QString(60, u'W')); break;
      case ShortCaption: label->SetCaption("0"); break;
      case HideButton: button->SetVisible(false); break;
      case ShowButton: button->SetVisible(true); break;
      case ShowEdit: edit->SetVisible(true); break;
      case HideEdit: edit->SetVisible(false); break;
      // The current left and top are read back because the fit has moved the gauge since SetUp.
      // Its new bottom, 16 + 353 = 369, passes the button's 218 and so sets the height.
      case MoveGauge: gauge->SetBounds(gauge->Left(), gauge->Top(), 44, 153 + 200); break;
    }
    // The floor of 215 is the button's right edge, 130 + 85. In the rows where the button is
    // hidden it does not apply by itself, so the long caption has to be wider than 215 there.
    const int width = s.width >= 0 ? s.width : std::max(label->Width(), 215);
    // Polling accepts a fit that is made later from the event loop as well as one made inside the
    // setter.
    EXPECT_TRUE(WaitUntil([&] { return form->ClientWidth() == width && form->ClientHeight() == s.height; }))
        << form->ClientWidth() << "x" << form->ClientHeight() << " wanted " << width << "x" << s.height;
    // Whatever changed, the box of the visible controls starts at 0,0.
    QRect box;
    // A default QRect is null, and uniting it with another rectangle gives just that other one.
    // The first visible control therefore starts the box, and the check against 0,0 can really
    // fail. isHidden() asks about the control's own state, not whether the window is on screen.
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(gauge), static_cast<QWidget*>(button),
                       static_cast<QWidget*>(edit)})
      if (!w->isHidden()) box |= w->geometry();
    EXPECT_EQ(box.topLeft(), QPoint(0, 0));
    EXPECT_EQ(box.size(), form->size());
  }
}

TEST(Form, WindowProperties) {
  TForm form;
  form.SetCaption(QString::fromUtf8("звуколов ver 1.0"));
  form.SetClientSize(321, 237);
  ASSERT_TRUE(ShowActive(&form));
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("звуколов ver 1.0"));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(form.minimumSize(), QSize(321, 237));
  EXPECT_EQ(form.maximumSize(), QSize(321, 237));
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  const QPoint centre = form.screen()->availableGeometry().center();
  // The frame is centred, title bar included, not the client area. The tolerance of 2 leaves room
  // for integer rounding when centres are halved.
  EXPECT_LE((form.frameGeometry().center() - centre).manhattanLength(), 2);
}

// A frame that offers maximise whatever the flags say (Qt's own on
// Wayland) asks the window for the state as the button does; so can a
// compositor, or full screen. The window keeps its one size and place.
TEST(Form, NeitherMaximisedNorFullScreen) {
  TForm form;
  form.SetClientSize(321, 237);
  ASSERT_TRUE(ShowActive(&form));
  // Taken after showing, since the place on screen is only settled then; each later check compares
  // both size and position with it.
  const QRect normal = form.geometry();
  for (Qt::WindowStates asked : {Qt::WindowStates(Qt::WindowMaximized), Qt::WindowStates(Qt::WindowFullScreen),
                                 Qt::WindowMaximized | Qt::WindowFullScreen}) {
    // The request goes to the QWindow, past the widget, so the widget's state and the window's
    // state can differ for a while. That is why the wait below looks at both. windowHandle() needs
    // the window to have been created, hence ShowActive first.
    form.windowHandle()->setWindowStates(asked);
    EXPECT_TRUE(WaitUntil([&] {
      return !(form.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
             !(form.windowHandle()->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
             form.geometry() == normal;
    })) << "asked for " << asked.toInt() << ": state " << form.windowState().toInt() << ", "
        << form.width() << "x" << form.height();
    EXPECT_TRUE(form.isVisible());
  }
  // The other route to the same state, through the widget's own call.
  form.showMaximized();
  EXPECT_TRUE(WaitUntil([&] { return !form.isMaximized() && form.geometry() == normal; }));
}

// Orders are given with gaps and out of creation sequence: 1, 2, 6, 7, 8 must give track,
// threshold, start, length, stop. The hidden edit and the label get no order and must not appear
// in the cycle.
TEST(Form, TabOrderAsGiven) {
  TForm form;
  form.BeginLoading();
  auto* start = new TButton(&form);  // created first, third in the cycle
  start->SetBounds(0, 0, 50, 20);
  start->SetTabOrder(6);
  auto* threshold = new TSpinEdit(&form);
  threshold->SetBounds(0, 30, 49, 22);
  threshold->SetTabOrder(2);
  auto* hidden = new TEdit(&form);
  hidden->SetBounds(0, 60, 50, 20);
  hidden->SetVisible(false);
  auto* label = new TLabel(&form);
  label->SetBounds(0, 90, 50, 13);
  label->SetCaption("x");
  auto* length = new TSpinEdit(&form);
  length->SetBounds(60, 30, 49, 22);
  length->SetTabOrder(7);
  auto* track = new TTrackBar(&form);
  track->SetBounds(120, 0, 45, 150);
  track->SetTabOrder(1);
  auto* stop = new TButton(&form);
  stop->SetBounds(60, 0, 50, 20);
  stop->SetTabOrder(8);
  form.EndLoading();
  ASSERT_TRUE(ShowActive(&form));

  // A spin field holds the focus itself; its editor follows it.
  const std::vector<QWidget*> cycle = {track, threshold, start, length, stop};
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == cycle[0]; })) << "the first of the cycle starts";
  // Ten presses make two full laps. At i = 5 and i = 10 the index wraps to 0, so the step from the
  // last control back to the first is covered twice.
  for (size_t i = 1; i <= cycle.size() * 2; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), cycle[i % cycle.size()]) << i;
  }
  // The laps end on the first control, so one step back must wrap to the last.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), cycle.back());
  EXPECT_EQ(hidden->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
}

// ------------------------------------------------------------ messages

TEST(Messages, DispatchedByNumberWithErrorsReported) {
  // Set up before any message is handled, so that the box raised by the throwing handler is
  // recorded and does not hold up the test.
  BoxAnswerer boxes;
  auto form = std::make_unique<TForm>();
  const HWND h = form->Handle();  // before the window exists on screen
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(form->Handle(), h);
  std::vector<std::string> got;
  form->BindMessage(0x3C0, [&](TMessage& m) {
    got.push_back("data " + std::to_string(m.WParam) + " " + std::to_string(m.LParam));
    // Thrown after the entry is recorded: "data 2 0" still appears in the list, and "mixer 7"
    // after it shows that one failing handler does not stop the messages behind it.
    if (m.WParam == 2) throw Exception("Ошибка работы с буфером данных");
  });
  form->BindMessage(0x3D1, [&](TMessage& m) { got.push_back("mixer " + std::to_string(m.LParam)); });
  EXPECT_TRUE(PostMessage(h, 0x3C0, 1, -1));
  EXPECT_TRUE(PostMessage(h, 0x3BE, 0, 0));  // not bound: default processing
  EXPECT_TRUE(PostMessage(h, 0x3C0, 2, 0));
  EXPECT_TRUE(PostMessage(h, 0x3D1, 0, 7));
  // Four messages were posted but three entries are expected, as the unbound number reaches
  // neither handler.
  ASSERT_TRUE(WaitUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"data 1 -1", "data 2 0", "mixer 7"}));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, QString::fromUtf8("Ошибка работы с буфером данных."));

  // Gone with the form, queued messages included.
  EXPECT_TRUE(PostMessage(h, 0x3D1, 0, 8));
  form.reset();
  EXPECT_FALSE(PostMessage(h, 0x3D1, 0, 9));
  // Gives the event loop time to deliver a message that wrongly survived; without it the count
  // below would prove nothing.
  QTest::qWait(50);
  EXPECT_EQ(got.size(), 3u);
}

TEST(Messages, DeallocatedHandleTakesNothing) {
  int delivered = 0;
  const HWND h = AllocateHWnd([&](TMessage&) { ++delivered; });
  // Accepted while the handle lives, yet it must not arrive: deallocation also discards what is
  // already queued.
  EXPECT_TRUE(PostMessage(h, 1, 0, 0));
  DeallocateHWnd(h);
  EXPECT_FALSE(PostMessage(h, 1, 0, 0));
  DeallocateHWnd(h);  // twice is harmless
  QTest::qWait(50);
  EXPECT_EQ(delivered, 0);
}

TEST(Messages, PostedFromAnotherThreadArriveInOrderOnTheGuiThread) {
  constexpr int kCount = 500;
  std::vector<WPARAM> order;
  bool allOnGui = true;
  QThread* gui = QThread::currentThread();
  // The handler touches order and allOnGui without a lock, which is sound only as long as it runs
  // on the GUI thread, the very thing being checked.
  const HWND h = AllocateHWnd([&](TMessage& m) {
    allOnGui = allOnGui && QThread::currentThread() == gui;
    order.push_back(m.WParam);
  });
  std::thread poster([h] {
    for (int i = 0; i < kCount; ++i) PostMessage(h, 0x3C0, WPARAM(i), 0);
  });
  // The GUI thread blocks here, so the whole batch is posted before the loop gets to deliver it.
  poster.join();
  ASSERT_TRUE(WaitUntil([&] { return order.size() == kCount; }));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], WPARAM(i));
  EXPECT_TRUE(allOnGui);
  DeallocateHWnd(h);
}

// ------------------------------------------------------------ create, close, quit

TEST(Form, ErrorInOnCreateIsReportedAndBuildingGoesOn) {
  BoxAnswerer boxes;
  TForm form;
  form.OnCreate = [](TObject*) { throw Exception("Не найдено устройств ввода"); };
  // Called directly and expected to return normally: the exception ends in a box and does not
  // reach the caller.
  form.DoCreate();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, QString::fromUtf8("Не найдено устройств ввода."));
  EXPECT_EQ(boxes.seen[0].caption, Application->Title());
}

TEST(Form, CloseActionsOfAnOrdinaryForm) {
  TForm form;
  ASSERT_TRUE(ShowActive(&form));
  // The action is passed by reference, and what the handler leaves in it decides the close; caNone
  // keeps the form open.
  form.OnClose = [](TObject*, TCloseAction& a) { a = caNone; };
  form.close();
  EXPECT_TRUE(form.isVisible());
  {
    BoxAnswerer boxes;
    // A handler that throws has not agreed to the close, so the form stays, and the error is shown
    // once.
    form.OnClose = [](TObject*, TCloseAction&) { throw Exception("no"); };
    form.close();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(form.isVisible());
  }
  form.OnClose = nullptr;  // caHide
  form.close();
  EXPECT_FALSE(form.isVisible());
}

// The main form's close: messages posted before the quit (during OnClose)
// are still handled, then the loop ends; the window stays on screen till then.
TEST(Form, ClosingTheMainFormEndsTheLoopAfterQueuedMessages) {
  LoggingMainForm logged(true);
  TForm* main = logged.form;
  ASSERT_EQ(Application->MainForm(), main);
  std::vector<std::string>& events = logged.events;
  // A zero timer fires only once a loop runs, so the close happens inside RunEnds() and not before
  // it.
  QTimer::singleShot(0, main, [&] { main->close(); });
  EXPECT_TRUE(RunEnds());
  EXPECT_EQ(events, (std::vector<std::string>{"close", "notice, visible=1"}));
}

}  // namespace
