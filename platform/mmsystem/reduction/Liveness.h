// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether a process still runs, told by its number and the time it
// started, both read from /proc: a number alone may since have gone to a
// later process.
#include <string>

namespace zv::reduction::liveness {

// pid's start time as /proc gives it; empty when it cannot be read.
std::string StartTimeOf(long pid);
// pid runs and is the process that started at started. One killed but not
// yet reaped (a zombie) is dead.
bool Alive(long pid, const std::string& started);

}  // namespace zv::reduction::liveness
