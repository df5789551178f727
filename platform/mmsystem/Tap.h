// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The feed of every block the window has handled, in the order it handed
// them back: how the recorder hears exactly what the meter measured,
// whichever backend captures.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zv::tap {

// Receives each handled block; runs on the thread that queued it again
// (the GUI thread), never with the sound layer's own locks held.
using Feed = std::function<void(const uint8_t* data, size_t n)>;
void SetFeed(Feed feed);  // an empty feed stops it
// The capture backend: the window queued a block it has handled again.
void Handled(const uint8_t* data, size_t n);
// Whether some capture device is started and delivering.
bool Running();

}  // namespace zv::tap
