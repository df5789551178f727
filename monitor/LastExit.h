#pragma once
// Ways out of the process that skip the window's close: Qt's fatal
// messages (the Wayland compositor gone, among others) and exit() called
// from inside the platform (the X server gone). Each does what the close
// does first: a qualifying segment is kept and a lowered volume given
// back, within the close's bounds.
void InstallLastExit();
