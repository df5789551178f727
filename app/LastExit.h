// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Ways out of the process that skip the window's close: Qt's fatal
// messages, and the display connection lost (the Wayland compositor or the
// X server gone), after which Qt's platforms end the process with _exit()
// or exit() from inside the event loop. Each does what the close
// does first: a qualifying segment is kept and a lowered volume given
// back, within the close's bounds.
void InstallLastExit();
