// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window records into the working folder: tests and benchmarks give it
// one of their own.
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QtGlobal>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zvtest {

// Makes a fresh temporary folder the current one for the object's life.
struct InTempDir {
  QTemporaryDir dir;
  QString old = QDir::currentPath();
  InTempDir() { QDir::setCurrent(dir.path()); }
  ~InTempDir() { QDir::setCurrent(old); }
  QStringList Files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

}  // namespace zvtest

namespace zvtest {

// The state the program keeps for the user's volume goes to a folder of the
// test's own, never the user's; child processes inherit it.
struct PrivateStateHome {
  QTemporaryDir dir;
  PrivateStateHome() { qputenv("XDG_STATE_HOME", dir.path().toLocal8Bit()); }
};

// Everything a test binary and its children write for the user (the state
// above, the sound library's cookie under the home's config, the runtime
// folder) goes to folders of its own.
struct PrivateHome {
  QTemporaryDir dir;
  PrivateStateHome state;
  PrivateHome() {
    const QString home = dir.path() + "/home";
    const QString runtime = dir.path() + "/runtime";
    QDir().mkpath(home + "/.config");
    QDir().mkpath(home + "/.cache");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
  }
};

}  // namespace zvtest
