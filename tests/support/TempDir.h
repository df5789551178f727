// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window records into the working folder: tests and benchmarks give it
// one of their own.
#include <QDir>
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

}  // namespace zvtest
