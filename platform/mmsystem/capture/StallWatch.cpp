// SPDX-License-Identifier: GPL-3.0-or-later
#include "StallWatch.h"

#include <pulse/context.h>
#include <pulse/introspect.h>

#include <QLatin1String>
#include <QString>

#include <algorithm>
#include <string>

#include "Stream.h"
#include "common/Log.h"
#include "common/ThreadRules.h"
#include "server/PulseCore.h"
#include "server/PulseLoop.h"

namespace zv::capture {

namespace {

using pulse::Core;

// A running stream brings sound every fragment or cycle (64 ms here); a
// stall is told from a quiet or suspended source by asking the server. The
// watch wakes once per stall time while sound flows, once a second during
// a stall.
constexpr int64_t kStallMs = 3000;
constexpr int kStallTickMs = 1000;
constexpr int kFirstRenewMs = 3000;
constexpr int kLongestRenewMs = 30000;

const char* SourceStateName(pa_source_state_t s) {
  switch (s) {
    case PA_SOURCE_RUNNING: return "running";
    case PA_SOURCE_IDLE: return "idle";
    case PA_SOURCE_SUSPENDED: return "suspended";
    default: return "unknown";
  }
}

}  // namespace

void StallWatch::Forget() {
  for (pa_operation*& op : asking_) {
    if (!op) continue;
    pa_operation_cancel(op);
    pa_operation_unref(op);
    op = nullptr;
  }
}

void StallWatch::Stop() {
  ZV_ASSERT_LOCKED();
  Forget();
  if (timer_) Core::Get().Loop()->Api()->time_free(timer_);
  timer_ = nullptr;
  stalled_ = false;
}

void StallWatch::Begin() {
  ZV_ASSERT_LOCKED();
  if (!subject_.Watched()) return;
  watchFrom_ = Now();
  Arm(watchFrom_ + (stalled_ ? kStallTickMs : kStallMs));
}

void StallWatch::Arm(int64_t at) {
  if (timer_) return;
  timer_ = Core::Get().Timer(static_cast<int>(std::max<int64_t>(at - Now(), 0)), &StallWatch::OnWatch, this);
}

// Both answers are in: says what the server showed (once a stall) and opens
// the stream anew where the server has it off its source. PipeWire's pulse
// server shows a stream corked whenever its node does not run (a suspended
// source too); a pulse stream of ours is corked only by mistake.
void StallWatch::Decide() {
  const Stream* s = subject_.Watched();
  if (!s) return;
  const Word& w = word_;
  const bool onSource = w.found && !(w.corked && !s->CorkedWhenIdle()) && w.source != PA_INVALID_INDEX &&
                        w.recordsFrom == w.source;
  const bool renew = !onSource;
  if (!said_) {
    said_ = true;
    QString stream;
    if (!w.found) {
      stream = QStringLiteral("does not list the stream");
    } else {
      stream = QStringLiteral("has stream %1").arg(w.stream);
      uint32_t node = 0;
      const char* state = nullptr;
      if (s->Node(node, state)) stream += QStringLiteral(" (node %1, %2 here)").arg(node).arg(state);
      stream += w.corked ? QStringLiteral(" corked") : QStringLiteral(" uncorked");
      stream += w.recordsFrom == PA_INVALID_INDEX ? QStringLiteral(" and linked to no source")
                : w.recordsFrom == w.source      ? QStringLiteral(" on its source")
                                                 : QStringLiteral(" on source %1").arg(w.recordsFrom);
    }
    const QString name = QString::fromStdString(s->Source());
    const QString source = w.source == PA_INVALID_INDEX
                               ? QStringLiteral("source \"%1\" is gone").arg(name)
                               : QStringLiteral("source \"%1\" (%2) %3")
                                     .arg(name)
                                     .arg(w.source)
                                     .arg(QLatin1String(SourceStateName(w.sourceState)));
    qCInfo(lcPulse).noquote() << QStringLiteral("capture stalled: no sound for %1 s; the server %2, %3: %4")
                                     .arg(static_cast<double>(quietFor_) / 1000.0, 0, 'f', 1)
                                     .arg(stream, source)
                                     .arg(renew ? QStringLiteral("opening the stream anew")
                                                : QStringLiteral("waiting for the source"));
  }
  // Asked again, and opened anew, ever less often while it stays silent.
  nextRenew_ = Now() + renewMs_;
  renewMs_ = std::min(renewMs_ * 2, kLongestRenewMs);
  if (!renew) return;
  ++renewals_;
  subject_.Renew();
}

void StallWatch::Answered(int which) {
  pa_operation_unref(asking_[which]);
  asking_[which] = nullptr;
  if (++word_.answers == 2) Decide();
}

// Asks the server for the stream and its source.
void StallWatch::Ask() {
  Core& core = Core::Get();
  Forget();
  word_ = Word{};
  asking_[0] = pa_context_get_source_output_info_list(
      core.Context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* self) {
        auto* watch = static_cast<StallWatch*>(self);
        if (eol != 0 || !info) {
          watch->Answered(0);
          return;
        }
        const Stream* s = watch->subject_.Watched();
        if (!s || !s->Lists(*info)) return;
        Word& w = watch->word_;
        w.found = true;
        w.stream = info->index;
        w.corked = info->corked != 0;
        w.recordsFrom = info->source;
      },
      this);
  const Stream* s = subject_.Watched();
  asking_[1] = pa_context_get_source_info_by_name(
      core.Context(), s ? s->Source().c_str() : "",
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* watch = static_cast<StallWatch*>(self);
        if (eol != 0 || !info) {
          // The end, or a source the server does not know.
          watch->Answered(1);
          return;
        }
        watch->word_.source = info->index;
        watch->word_.sourceState = info->state;
      },
      this);
  // Calls that were not even sent leave nothing to wait for.
  for (int which = 0; which < 2; ++which)
    if (!asking_[which]) ++word_.answers;
  if (word_.answers == 2) Decide();
}

void StallWatch::OnWatch(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* watch = static_cast<StallWatch*>(self);
  api->time_free(e);
  watch->timer_ = nullptr;
  // Stopped, between streams or connections: the next stream starts it again.
  const Stream* s = watch->subject_.Watched();
  if (!s || !Core::Get().Ready()) return;
  const int64_t now = Now();
  const int64_t last = watch->lastSound_.load(std::memory_order_relaxed);
  if (watch->stalled_) {
    if (last > watch->stallAt_) {
      if (watch->said_)
        qCInfo(lcPulse).noquote()
            << QStringLiteral("capture: sound back from \"%1\" after %2 s, %3 stream(s) opened anew")
                   .arg(QString::fromStdString(s->Source()))
                   .arg(static_cast<double>(now - watch->stallAt_ + watch->quietFor_) / 1000.0, 0, 'f', 1)
                   .arg(watch->renewals_);
      watch->Forget();
      watch->stalled_ = false;
      watch->Arm(last + kStallMs);
      return;
    }
    if (now >= watch->nextRenew_ && !watch->asking_[0] && !watch->asking_[1]) watch->Ask();
    watch->Arm(now + kStallTickMs);
    return;
  }
  const int64_t quietSince = std::max(last, watch->watchFrom_);
  if (now - quietSince < kStallMs) {
    watch->Arm(quietSince + kStallMs);
    return;
  }
  watch->stalled_ = true;
  watch->said_ = false;
  watch->stallAt_ = now;
  watch->quietFor_ = now - quietSince;
  watch->renewals_ = 0;
  watch->renewMs_ = kFirstRenewMs;
  watch->nextRenew_ = now;
  watch->Ask();
  if (watch->stalled_ && !watch->timer_) watch->Arm(now + kStallTickMs);
}

}  // namespace zv::capture
