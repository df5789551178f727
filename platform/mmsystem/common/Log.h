// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the multimedia layer decides, for a user who wants to see why:
// QT_LOGGING_RULES='zv.*=true'. Every category is off by default, and a
// message is formatted only when its category is on.
//   zv.pulse      the connection: states, back-off, defaults followed
//   zv.mixer      the mixer's device and the volumes it reads and writes
//   zv.reduction  every lowering of the user's volume and its give-back
//   zv.recorder   every recording kept, discarded or refused, and why
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPulse)
Q_DECLARE_LOGGING_CATEGORY(lcMixer)
Q_DECLARE_LOGGING_CATEGORY(lcReduction)
Q_DECLARE_LOGGING_CATEGORY(lcRecorder)
