// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What drives a mixer's reductions (their ledger and the state file, in
// reduction/): what the volume cache tells it (through the hooks it
// installs), and what the mixer calls ask of it at open and close.
#include <pulse/volume.h>

#include <cstdint>
#include <string>

#include "mmsystem/mmsystem.h"

namespace zv::mixer {

struct Mixer;
struct SentWrite;

// Makes the driver hear what m's volume cache sees. Before Watch(m).
void Drive(Mixer* m);

// From the mixer calls, with the mainloop lock held.
// The window writes the volume of sink: true when it is the lowering of a
// reduction whose line is not yet on disk, kept to be sent once it is.
bool KeepUntilRecorded(Mixer* m, const std::string& sink, const pa_cvolume& volume);

// The reduction calls of the mixer (Mixer.h), from the window's thread.
MMRESULT BeginReduction(HMIXER hmx, DWORD dwReducedValue);
MMRESULT GetReduction(HMIXER hmx, ZVREDUCTION* state);
MMRESULT EndReduction(HMIXER hmx, bool fExact, DWORD dwValue);
MMRESULT InputQuiet(HMIXER hmx);
// Any thread: also one that is not the window's, on a way out that skips
// the close. Gives back every reduction in force of every open mixer.
void RestoreEverything(int timeoutMs);

// From the mixer calls.
// Looks for what a run that ended with the speakers lowered left in the
// state file; it is mended when the file's thread answers. Lock held.
void MendLeftovers(Mixer* m);
// The mixer closes: what an earlier run left lowered goes back, and nothing
// of the driver's may run for it any more. Lock held.
void StopReductions(Mixer* m);

}  // namespace zv::mixer
