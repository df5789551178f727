// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared pieces of the main-window tests: a form created as the program
// creates it, error boxes answered and remembered, a folder to work in.
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <utility>

#include "monitor/Unit1.h"
#include "support/PulseServer.h"
#include "support/QtPrint.h"
#include "support/TempDir.h"
#include "support/TestGuards.h"

namespace zvtest {

// Answers every error box with OK and keeps its caption and text.
struct BoxCatcher {
  QStringList texts;
  QStringList captions;
  std::function<void(QMessageBox*)> whileOpen;  // runs inside the box's loop
  BoxCatcher() {
    Application->OnMessageBoxShown = [this](QMessageBox* box) {
      texts << box->text();
      captions << box->windowTitle();
      if (whileOpen) {
        auto f = std::move(whileOpen);
        f(box);
      }
      box->accept();
    };
  }
  ~BoxCatcher() { ExpectNoBoxes(); }
};

inline void Pump(int ms = 0) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (ms > 0) QTest::qWait(ms);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The window as the program entry makes it: built, then started up, once
// the test's sound server (if one runs) has settled: a server still slow
// from its start would show a start-up box the test did not ask for.
inline std::unique_ptr<TForm1> StartForm() {
  if (const PulseServer* server = PulseServer::Current(); server && server->Running() && !server->Paused()) {
    EXPECT_TRUE(server->WaitSettled()) << "the sound server did not settle before the window was built";
  }
  MaxLevel = 0;
  SavedCount = 0;
  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  form->DoCreate();
  return form;
}

// Runs the shutdown as the close button does and handles what it posted.
inline void CloseForm(TForm1* form) {
  form->close();
  Pump();
}

}  // namespace zvtest
