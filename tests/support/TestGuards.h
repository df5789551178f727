// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What keeps a test binary from waiting for ever: an error box nobody
// expected is answered and fails the running test with its text, and a test
// still running long past any test's time prints every thread's stack and
// aborts, well before ctest's own limit would end it without a word.
class QMessageBox;

namespace zvtest {

// Called once by main(), before RUN_ALL_TESTS.
void InstallTestGuards();

// The hook every test starts with: answers the box and fails the test.
// A catcher of boxes puts it back when it is done.
void AnswerUnexpectedBox(QMessageBox* box);
void ExpectNoBoxes();

}  // namespace zvtest
