// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers shared by the framework tests (offscreen platform, the program's
// application object).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "support/QtPrint.h"
#include "support/TestGuards.h"
#include "vcl/Forms.h"

// Shows a window and makes it the active one.
inline bool ShowActive(QWidget* w) {
  w->show();
  w->activateWindow();
  return QTest::qWaitForWindowActive(w, 5000);
}

// Runs the application's message loop; false when it did not end by itself
// within 20 s and had to be ended.
inline bool RunEnds() {
  bool stuck = false;
  QTimer::singleShot(20000, [&] {
    stuck = true;
    QCoreApplication::exit(1);
  });
  Application->Run();
  return !stuck;
}

// The program's main form, keeping a log of what happens to it: "close"
// when it closes, which also posts it a notice, and each notice it handles
// (with whether it was still on screen, if asked).
struct LoggingMainForm {
  explicit LoggingMainForm(bool noticeTellsVisibility) {
    Application->CreateForm(form);
    form->BindMessage(0x3C0, [this, noticeTellsVisibility](TMessage&) {
      events.push_back(noticeTellsVisibility ? std::string("notice, visible=") + (form->isVisible() ? "1" : "0")
                                             : std::string("notice"));
    });
    form->OnClose = [this](TObject*, TCloseAction&) {
      events.push_back("close");
      PostMessage(form->Handle(), 0x3C0, 0, 0);
    };
  }
  LoggingMainForm(const LoggingMainForm&) = delete;
  LoggingMainForm& operator=(const LoggingMainForm&) = delete;
  TForm* form = nullptr;
  std::vector<std::string> events;
};

// What an error box showed, read from inside its loop.
struct BoxSeen {
  QString text, caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QList<QAbstractButton*>::size_type buttons = 0;
  QMessageBox::StandardButtons standard;
  QWidget* parent = nullptr;
  Qt::WindowModality modality = Qt::NonModal;
};

// Answers every error box at once and keeps what it showed; restores the
// hook on destruction.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::function<void(QMessageBox*)> extra = {}) {
    Application->OnMessageBoxShown = [this, extra](QMessageBox* box) {
      BoxSeen s;
      s.text = box->text();
      s.caption = box->windowTitle();
      s.icon = box->icon();
      s.buttons = box->buttons().size();
      s.standard = box->standardButtons();
      s.parent = box->parentWidget();
      s.modality = box->windowModality();
      seen.push_back(s);
      if (extra) extra(box);
      else box->accept();
    };
  }
  ~BoxAnswerer() { zvtest::ExpectNoBoxes(); }
  std::vector<BoxSeen> seen;
};
