// SPDX-License-Identifier: GPL-3.0-or-later
// A quit request handled inside a start-up error box, before the message
// loop has started, still ends the program: Run() returns at once.
// (Its own binary: a program has one main form and one quit.)
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTimer>
#include <string>
#include <vector>

#include "VclTestSupport.h"
#include "support/TestGuards.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

namespace {

TEST(Quit, ClosingTheMainFormWhileAStartUpErrorBoxIsOpen) {
  LoggingMainForm logged(false);
  TForm* main = logged.form;
  std::vector<std::string>& events = logged.events;
  // The box is left open; the window is closed from outside (a termination
  // signal, the session ending) while it shows.
  Application->OnMessageBoxShown = [&](QMessageBox*) { main->close(); };
  Application->ShowException(Exception("Не найдено устройств ввода"));
  zvtest::ExpectNoBoxes();
  events.push_back("box gone");
  EXPECT_TRUE(Application->Terminated());

  EXPECT_TRUE(RunEnds());
  EXPECT_EQ(events, (std::vector<std::string>{"close", "notice", "box gone"}));
}

}  // namespace
