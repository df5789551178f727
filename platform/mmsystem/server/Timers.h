// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One-shot timers on the pulse thread's loop, for the core and for what
// works on its behalf. Lock held.
#include <pulse/mainloop-api.h>

namespace zv::pulse {

// A timer ms from now; free it with api->time_free unless it has fired.
pa_time_event* After(pa_mainloop_api* api, int ms, pa_time_event_cb_t cb, void* userdata);
// Frees a timer that has not fired, if any, and forgets it.
void Cancel(pa_mainloop_api* api, pa_time_event*& timer);

}  // namespace zv::pulse
