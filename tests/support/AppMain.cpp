// SPDX-License-Identifier: GPL-3.0-or-later
// Shared main for the test binaries: the application object first (GUI
// tests run on the offscreen platform unless told otherwise), then the tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempDir.h"
#include "support/TestGuards.h"

#include "vcl/Forms.h"  // TApplication

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Before the application: Qt looks at the runtime folder as it starts.
  zvtest::PrivateHome home;
  TApplication app(argc, argv);
  zvtest::InstallTestGuards();
  return RUN_ALL_TESTS();
}
