// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop session: its commit and save requests (a checkpoint, or a
// logout that may still be cancelled) close nothing; the quit that ends it
// closes the main form once, as its close button does, and the loops end
// (an error box's too) after the messages already queued.
// (Its own binary: a program has one main form and one quit.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QSessionManager>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "VclTestSupport.h"
#include "support/TestGuards.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

namespace {

TEST(Session, CheckpointKeepsTheWindowAndTheQuitClosesIt) {
  // The application's own session manager: the object Qt hands to the
  // requests when the desktop asks.
  QSessionManager* manager = qApp->findChild<QSessionManager*>();
  ASSERT_NE(manager, nullptr);

  LoggingMainForm logged(true);
  TForm* main = logged.form;
  std::vector<std::string>& events = logged.events;

  // Driven from inside the loop, in the order a logout brings them.
  auto step = [&](int delayMs, std::function<void()> f) { QTimer::singleShot(delayMs, main, f); };
  step(0, [&] {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 5000));
    // A checkpoint, then a logout's requests; someone cancels it later.
    for (int i = 0; i < 2; ++i) {
      emit qApp->commitDataRequest(*manager);
      emit qApp->saveStateRequest(*manager);
    }
    QCoreApplication::processEvents();
    events.push_back(std::string("after requests, visible=") + (main->isVisible() ? "1" : "0"));
    // The session ends while an error box shows: the session manager's die
    // sends this to the application; a termination signal may follow while
    // the quit is on its way. The box's loop ends with the program's.
    Application->OnMessageBoxShown = [&](QMessageBox*) {
      QEvent quit(QEvent::Quit);
      QCoreApplication::sendEvent(qApp, &quit);
      QCoreApplication::sendEvent(qApp, &quit);
      Application->QuitRequest();
    };
    Application->ShowException(Exception("Микшеры не найден"));
    zvtest::ExpectNoBoxes();
    events.push_back("box gone");
  });
  EXPECT_TRUE(RunEnds());
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(events,
            (std::vector<std::string>{"after requests, visible=1", "close", "notice, visible=1", "box gone"}));
}

}  // namespace
