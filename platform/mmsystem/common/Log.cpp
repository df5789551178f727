// SPDX-License-Identifier: GPL-3.0-or-later
#include "Log.h"

// Defines the layer's logging categories; by default each passes warnings and worse, not debug or
// info.
Q_LOGGING_CATEGORY(lcPulse, "zv.pulse", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMixer, "zv.mixer", QtWarningMsg)
Q_LOGGING_CATEGORY(lcReduction, "zv.reduction", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRecorder, "zv.recorder", QtWarningMsg)
