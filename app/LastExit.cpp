// SPDX-License-Identifier: GPL-3.0-or-later
#include "LastExit.h"

#include <QCoreApplication>
#include <QMessageLogContext>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdlib>

#include "monitor/Unit1.h"

namespace {

QtMessageHandler g_previous = nullptr;
std::atomic<bool> g_windowStarted{false}, g_windowDone{false}, g_volumeGiven{false};
thread_local bool t_inside = false;

bool OnGuiThread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The display's loss is told on Qt's event thread and on the GUI thread,
// and the first to return from telling it ends the process. The window
// belongs to the GUI thread: any other thread gives the volume back and
// then lets the GUI thread finish the close (bounded).
void EndNow() {
  if (t_inside) return;  // a fault inside the close itself
  t_inside = true;
  if (Form1 && OnGuiThread()) {
    if (!g_windowStarted.exchange(true)) {
      Form1->EndAbruptly();
      g_windowDone = true;
    }
  } else {
    if (!g_volumeGiven.exchange(true)) zvMixerRestoreNow(1000);
    // The GUI thread hears of it a moment later, if at all.
    for (int waited = 0; Form1 && !g_windowDone && waited < 3000; waited += 10) {
      if (!g_windowStarted && waited >= 500) break;
      QThread::msleep(10);
    }
  }
  t_inside = false;
}

// What Qt's platforms say right before they end the process with _exit()
// or exit(): the display connection is gone.
bool DisplayGone(const QString& message) {
  return message.startsWith(QLatin1String("The Wayland connection")) ||
         message.startsWith(QLatin1String("The X11 connection broke"));
}

void OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool ending = type == QtFatalMsg || DisplayGone(message);
  // Said first: the close below may take a second.
  if (g_previous) g_previous(type == QtFatalMsg ? QtWarningMsg : type, context, message);
  // Qt ends the process once we return.
  if (ending) EndNow();
}

}  // namespace

void InstallLastExit() {
  g_previous = qInstallMessageHandler(&OnMessage);
  // Handlers and static objects end in the reverse order of their making:
  // the sound layer, made first, is still there for the handler below.
  zvServerNotify(nullptr, 0);
  std::atexit([] {
    // The window is gone by a normal exit; exit() from inside the loop
    // finds it still there.
    if (Form1) EndNow();
  });
}
