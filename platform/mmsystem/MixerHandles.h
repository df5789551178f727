// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The open mixers, by handle (Mixer.cpp opens and closes them). The
// registry's mutex is taken before the mainloop lock, never after it:
// ForEachOpen holds both while it runs.
#include <functional>

namespace zv::mixer {

struct Mixer;

// A handle is looked up as a number only: one not open is never followed.
Mixer* Find(const void* handle);
// Runs f on every open mixer; none closes meanwhile.
void ForEachOpen(const std::function<void(Mixer*)>& f);

}  // namespace zv::mixer
