// SPDX-License-Identifier: GPL-3.0-or-later
// Program entry: the application, the main window, the message loop.
#include <QApplication>
#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QList>
#include <QMessageLogContext>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

#include "LastExit.h"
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

// A restored session starts the program with its restart command in the
// session's CurrentDirectory, which Qt leaves unset (the session manager
// then uses its own folder, usually $HOME): the recordings folder, so that
// the program records where it did.
void RestartInRecordingsFolder(const QString& folder) {
  if (folder.isEmpty()) return;  // the folder was already gone at the start
  QObject::connect(qApp, &QGuiApplication::saveStateRequest, qApp, [folder](QSessionManager& manager) {
    manager.setManagerProperty(QStringLiteral("CurrentDirectory"), folder);
  });
}

// Whether messages are to be in Russian: the locale of messages as the C
// library picks it (LC_ALL, then LC_MESSAGES, then LANG), and before it the
// list in LANGUAGE, as gettext reads it, unless that locale is C or POSIX.
bool RussianMessages() {
  QString locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = qEnvironmentVariable(name);
    if (!locale.isEmpty()) break;
  }
  if (locale.isEmpty() || locale == QLatin1String("C") || locale.startsWith(QLatin1String("C.")) ||
      locale == QLatin1String("POSIX"))
    return false;
  const QString languages = qEnvironmentVariable("LANGUAGE");
  const QString first = languages.section(u':', 0, 0, QString::SectionSkipEmpty);
  return (first.isEmpty() ? locale : first).startsWith(QLatin1String("ru"));
}

// --help and --version answer without a display; no option changes what
// the window does. Qt's own options are single-dash (-platform, -style, ...)
// and left to Qt as before; any other double-dash option is a mistake, told
// in one line with status 2 before a display is looked for.
void AnswerCommandLine(int argc, char** argv) {
  static const char* const answered[] = {"-h", "-?", "--help", "--help-all", "-v", "--version"};
  bool asked = false;
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const char* a : answered) known = known || std::strcmp(argv[i], a) == 0;
    // The one double-dash option of Qt's that --help-all lists.
    const bool qt = std::strncmp(argv[i], "--qmljsdebugger", 15) == 0 && (argv[i][15] == '\0' || argv[i][15] == '=');
    if (!known && !qt && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0') {
      std::fprintf(stderr, "zvukolov: unknown option '%s' (zvukolov --help lists the options)\n", argv[i]);
      std::exit(2);
    }
    asked = asked || known;
  }
  if (!asked) return;
  QCoreApplication core(argc, argv);
  QCommandLineParser parser;
  // The help speaks the user's language where it can: Russian, the
  // window's own, under a Russian locale, English otherwise.
  if (RussianMessages()) {
    auto* qtTexts = new QTranslator(&core);  // Qt's own lines: usage, options
    if (qtTexts->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(qtTexts);
    parser.setApplicationDescription(QStringLiteral(
        "Следит за микрофоном по умолчанию, приглушает динамики, пока он громкий,\n"
        "и сохраняет громкие отрезки в текущую папку как пронумерованные файлы WAV."));
  } else {
    parser.setApplicationDescription(QStringLiteral(
        "Watches the default microphone, lowers the speakers' volume while it is loud\n"
        "and keeps the loud stretches as numbered WAV files in the current folder."));
  }
  parser.addHelpOption();
  parser.addVersionOption();
  parser.process(core);  // prints and exits
}

// Qt ends a start without a usable display with a fatal message (abort and
// a core dump) after several lines of its own: one line and status 1
// instead. Its other start-up messages are held and passed on once the
// display is there.
QtMessageHandler g_nextHandler = nullptr;
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
QList<HeldMessage> g_held;

// What Qt said before giving up, in one line: its own reasons (no display
// at that address, no such platform plugin, one that would not load; the
// platform's messages, or every warning when it gave none) and, when the
// plugin asked for is not there, the ones that are, which its fatal message
// lists. Its advice to reinstall the program is left out.
QString PlatformFailure(const QString& fatal) {
  QStringList platform, other;
  bool notFound = false;
  for (const HeldMessage& m : g_held) {
    if (m.type == QtDebugMsg || m.type == QtInfoMsg || m.text.trimmed().isEmpty()) continue;
    (m.category.startsWith("qt.qpa") ? platform : other) << m.text.simplified();
    notFound = notFound || m.text.contains(QLatin1String("Could not find"));
  }
  QStringList said = platform.isEmpty() ? other : platform;
  const qsizetype available = fatal.indexOf(QLatin1String("Available platform plugins"));
  if (available >= 0 && (notFound || said.isEmpty())) said << fatal.mid(available).simplified();
  if (said.isEmpty()) said << fatal.simplified();
  if (!notFound && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    said << QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
  return said.join(QLatin1String("; "));
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const QString line = QStringLiteral("zvukolov: cannot open a window: %1\n").arg(PlatformFailure(text));
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::_Exit(1);
  }
  g_held.append({type, QByteArray(context.category), text});
}

void HoldStartupMessages() { g_nextHandler = qInstallMessageHandler(HoldMessage); }

void ReleaseStartupMessages() {
  qInstallMessageHandler(g_nextHandler);
  for (const HeldMessage& m : std::exchange(g_held, {})) {
    const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
    qt_message_output(m.type, context, m.text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  AnswerCommandLine(argc, argv);
  // The folder the program was started in is the recordings folder.
  const QString recordings = QDir::currentPath();
  HoldStartupMessages();
  TApplication app(argc, argv);
  ReleaseStartupMessages();
  CloseOnTermination();
  RestartInRecordingsFolder(recordings);
  InstallLastExit();
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->Run();
  delete Form1;
  return 0;
}
