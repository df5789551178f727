// Program entry: the application, the main window, the message loop.
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "monitor/LastExit.h"
#include "monitor/Unit1.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
}

// Termination requests close the window as its close button does, so the
// shutdown restores the volume and keeps a qualifying segment.
void CloseOnTermination() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char c;
    [[maybe_unused]] ssize_t n = read(g_signalPipe[0], &c, 1);
    Application->QuitRequest();  // the same single close as the session's end
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  // The session manager's commit request gets no handler: it also comes
  // for a checkpoint or a logout later cancelled, and there is nothing to
  // save then (no state is kept between runs; a qualifying segment is kept
  // by the close). The quit that really ends the session reaches the
  // application object, which closes the window as these signals do.
}

}  // namespace

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  CloseOnTermination();
  InstallLastExit();
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->Run();
  delete Form1;
  return 0;
}
