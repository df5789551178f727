// SPDX-License-Identifier: GPL-3.0-or-later
#include "DefaultsProbe.h"

#include <pulse/def.h>
#include <pulse/operation.h>

#include <algorithm>
#include <utility>

#include "Timers.h"

namespace zv::pulse {

namespace {
// Asks the server for its defaults over a short-lived second context, and goes on asking while
// they are unsettled. Start opens the context, OnProbeState sends the question once it is ready,
// and OnProbeInfo closes it and passes the answer to the owner's hook. The owner reports what it
// made of an answer through Heard, which chooses between a timer, a new probe and rest. At most
// one probe and one timer exist at a time.
constexpr int kFirstRecheckMs = 250;
constexpr int kLongestRecheckMs = 2000;
// How often a probe checks the defaults on PipeWire while ours names them.
constexpr int kWatchMs = 5000;
}  // namespace

DefaultsProbe::DefaultsProbe(Hooks hooks) : hooks_(std::move(hooks)), recheckMs_(kFirstRecheckMs) {}

void DefaultsProbe::Start() {
  if (probe_) return;
  probe_ = pa_context_new(api_, "zvukolov");
  if (!probe_) {
    ScheduleRecheck();
    return;
  }
  pa_context_set_state_callback(probe_, &DefaultsProbe::OnProbeState, this);
  if (pa_context_connect(probe_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Does nothing if OnProbeState has already dropped the probe.
    DropProbe();
    ScheduleRecheck();
  }
}

void DefaultsProbe::Stop() {
  DropProbe();
  CancelRecheck();
}

void DefaultsProbe::Heard(bool unsettled, bool fromProbe, bool pipeWire) {
  if (!unsettled) {
    recheckMs_ = kFirstRecheckMs;
    // The old timer must go first, as recheck_ may be overwritten below.
    CancelRecheck();
    // A probe under way when ours brought news is dropped.
    if (!fromProbe) DropProbe();
    if (pipeWire) recheck_ = After(api_, kWatchMs, &DefaultsProbe::OnRecheckTimer, this);
  } else if (fromProbe) {
    // An unsettled answer from a probe waits for the timer; starting at once would ask in a loop.
    ScheduleRecheck();
  } else {
    Start();
  }
}

void DefaultsProbe::DropProbe() {
  if (!probe_) return;
  pa_context_set_state_callback(probe_, nullptr, nullptr);
  pa_context_disconnect(probe_);
  pa_context_unref(probe_);
  probe_ = nullptr;
}

void DefaultsProbe::ScheduleRecheck() {
  if (recheck_) return;
  // The waits run 250, 500, 1000 and then 2000 ms, until Heard is told of settled defaults.
  recheck_ = After(api_, recheckMs_, &DefaultsProbe::OnRecheckTimer, this);
  // Soon at first; a desktop with no output or input at all is asked less
  // and less often.
  recheckMs_ = std::min(recheckMs_ * 2, kLongestRecheckMs);
}

void DefaultsProbe::CancelRecheck() { Cancel(api_, recheck_); }

void DefaultsProbe::OnRecheckTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* probe = static_cast<DefaultsProbe*>(self);
  api->time_free(e);
  probe->recheck_ = nullptr;
  if (probe->hooks_.ready()) probe->Start();
}

void DefaultsProbe::OnProbeState(pa_context* c, void* self) {
  auto* probe = static_cast<DefaultsProbe*>(self);
  if (c != probe->probe_) return;
  const pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    if (pa_operation* op = pa_context_get_server_info(c, &DefaultsProbe::OnProbeInfo, probe)) {
      pa_operation_unref(op);
      return;
    }
  } else if (PA_CONTEXT_IS_GOOD(s)) {
    return;
  }
  // Reached when the probe failed or its question could not be sent.
  probe->DropProbe();
  probe->ScheduleRecheck();
}

void DefaultsProbe::OnProbeInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto* probe = static_cast<DefaultsProbe*>(self);
  if (c != probe->probe_) return;
  // Dropped before the hook runs, so that a Start reached from there is not turned away by a
  // finished probe.
  probe->DropProbe();
  if (!info) {
    probe->ScheduleRecheck();
    return;
  }
  probe->hooks_.answer(*info);
}

}  // namespace zv::pulse
