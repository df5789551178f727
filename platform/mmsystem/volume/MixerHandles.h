// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The open mixers, by handle: the mixer calls add and take them, the
// reduction driver runs over them. The registry's mutex is taken before
// the mainloop lock, never after it: ForEachOpen holds both while it runs.
#include <functional>

namespace zv::mixer {

struct Mixer;

// A handle is looked up as a number only: one not open is never followed.
Mixer* Find(const void* handle);
// Runs f on every open mixer; none closes meanwhile.
void ForEachOpen(const std::function<void(Mixer*)>& f);
void AddOpen(Mixer* m);
// Out of the registry: null when the handle is not open.
Mixer* TakeOpen(const void* handle);

}  // namespace zv::mixer
