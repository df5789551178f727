// SPDX-License-Identifier: GPL-3.0-or-later
// The form on Qt's Wayland platform, a client of a real compositor (a
// headless weston, started by wayland_test.sh). Qt's own frame there shows a
// maximise button whatever the window's flags say; weston maximises on it and
// ends the connection of a window whose next frame is not of the maximised
// size, which ends the program. The window must take the size it is given
// and come back to its own.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSize>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <string>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/Forms.h"

namespace {

using zvtest::WaitUntil;

constexpr Qt::WindowStates kBig = Qt::WindowMaximized | Qt::WindowFullScreen;

std::string SizeText(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

// A window of its own shown and drawn: the compositor has handled every
// request sent before (requests are handled in order) and still serves this
// client. A connection it ended would have made Qt end the process.
bool RoundTrip() {
  QWidget probe;
  probe.resize(16, 16);
  probe.show();
  return QTest::qWaitForWindowExposed(&probe, 10000);
}

TEST(WaylandForm, KeepsItsSizeAndConnection) {
  ASSERT_TRUE(QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
      << "run through wayland_test.sh; platform " << QGuiApplication::platformName().toStdString();
  TForm form;
  form.SetCaption(QStringLiteral("wayland"));
  form.SetClientSize(321, 237);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
  ASSERT_EQ(form.size(), QSize(321, 237));

  struct Row {
    const char* what;
    std::function<void(QWindow*)> ask;
  };
  const Row rows[] = {
      {"maximised, as the frame's maximise button asks", [](QWindow* w) { w->showMaximized(); }},
      {"full screen", [](QWindow* w) { w->showFullScreen(); }},
      {"maximised a second time", [](QWindow* w) { w->showMaximized(); }},
      {"a larger size, as a drag on the frame's edge gives", [](QWindow* w) { w->resize(600, 400); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.ask(form.windowHandle());
    ASSERT_TRUE(RoundTrip()) << "the compositor no longer answers";
    EXPECT_TRUE(WaitUntil(
        [&] {
          return form.size() == QSize(321, 237) && !(form.windowState() & kBig) &&
                 !(form.windowHandle()->windowStates() & kBig);
        },
        10000))
        << "state " << form.windowState().toInt() << ", " << SizeText(form.size());
    form.update();
    form.repaint();  // a frame at the size the window is back at
    ASSERT_TRUE(RoundTrip()) << "the compositor no longer answers after the window's frame";
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(SizeText(form.size()), "321x237");
    EXPECT_FALSE(form.windowState() & kBig);
  }
}

// The window's one size changes with its contents (a longer count widens
// it): the window follows both ways, on screen.
TEST(WaylandForm, FollowsItsOwnSize) {
  TForm form;
  form.SetClientSize(321, 237);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
  for (const QSize size : {QSize(400, 237), QSize(321, 237)}) {
    form.SetClientSize(size.width(), size.height());
    EXPECT_TRUE(WaitUntil([&] { return form.size() == size; }, 10000))
        << "asked " << SizeText(size) << ", is " << SizeText(form.size());
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(SizeText(form.size()), SizeText(size));
  }
}

}  // namespace
