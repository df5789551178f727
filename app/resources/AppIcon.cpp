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
  // One PNG per size, so that a frame, a dock or a switcher gets a sharp
  // picture at its own size without Qt's SVG plugin.
  QIcon icon;
  for (int size : {ZV_ICON_SIZES})
    icon.addFile(QStringLiteral(":/icons/%1x%1/zvukolov.png").arg(size), QSize(size, size));
  QApplication::setWindowIcon(icon);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallIconAndVersion)
