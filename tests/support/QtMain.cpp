// SPDX-License-Identifier: GPL-3.0-or-later
// main() for tests that need a Qt event loop but not the program's
// application object.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/TempDir.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  zvtest::PrivateStateHome state;
  return RUN_ALL_TESTS();
}
