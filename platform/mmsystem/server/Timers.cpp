// SPDX-License-Identifier: GPL-3.0-or-later
#include "Timers.h"

#include <pulse/timeval.h>

#include <sys/time.h>

#include "common/ThreadRules.h"

namespace zv::pulse {

pa_time_event* After(pa_mainloop_api* api, int ms, pa_time_event_cb_t cb, void* userdata) {
  ZV_ASSERT_LOCKED();
  struct timeval tv;
  pa_gettimeofday(&tv);
  // Widened before multiplying, so a long delay cannot overflow int; 1500 ms becomes 1,500,000 µs.
  // The type is unsigned, so ms must not be negative.
  pa_timeval_add(&tv, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
  return api->time_new(api, &tv, cb, userdata);
}

void Cancel(pa_mainloop_api* api, pa_time_event*& timer) {
  if (!timer) return;
  api->time_free(timer);
  // Clearing the caller's own pointer makes a second Cancel() harmless.
  timer = nullptr;
}

}  // namespace zv::pulse
