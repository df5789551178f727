#include "monitor/LastExit.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <cstdlib>

#include "monitor/Unit1.h"

namespace {

QtMessageHandler g_previous = nullptr;
std::atomic<bool> g_ending{false};

void EndNow() {
  if (g_ending.exchange(true)) return;  // a fault inside the close itself
  // The window belongs to the GUI thread; from any other only the volume
  // can be seen to.
  if (Form1 && QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
    Form1->EndAbruptly();
  else
    zvMixerRestoreNow(1000);
}

void OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    // Said first: the close below may take a second.
    if (g_previous) g_previous(QtWarningMsg, context, message);
    EndNow();
    // Qt ends the process once we return.
    return;
  }
  if (g_previous) g_previous(type, context, message);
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
