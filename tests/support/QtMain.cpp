// SPDX-License-Identifier: GPL-3.0-or-later
// main() for tests that need a Qt event loop but not the program's
// application object.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/TempDir.h"
#include "support/TestGuards.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Before the application: Qt looks at the runtime folder as it starts.
  zvtest::PrivateHome home;
  QApplication app(argc, argv);
  zvtest::InstallTestGuards();
  return RUN_ALL_TESTS();
}
