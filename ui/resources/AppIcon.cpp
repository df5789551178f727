// SPDX-License-Identifier: GPL-3.0-or-later
// Gives the application its icon and version as soon as the application
// object exists, before any window is created, so the main window and every
// message box carry the icon without the monitor code knowing about it.
#include <QApplication>
#include <QIcon>
#include <QSize>
#include <QString>

namespace {

void InstallIconAndVersion() {
  QCoreApplication::setApplicationVersion(QStringLiteral(ZV_VERSION));
  // The command line is answered before there is a display.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QIcon icon;
  icon.addFile(QStringLiteral(":/zvukolov.png"), QSize(32, 32));
  QApplication::setWindowIcon(icon);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallIconAndVersion)
