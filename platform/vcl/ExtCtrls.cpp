// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/ExtCtrls.h"

#include <utility>

TTimer::TTimer(QObject* owner) : QObject(owner) {
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
}

void TTimer::SetEnabled(bool v) {
  if (v == enabled_) return;  // the running count goes on
  enabled_ = v;
  Update();
}

void TTimer::SetInterval(uint32_t v) {
  // Compare first: QTimer::setInterval restarts even for an equal value.
  if (v == interval_) return;
  interval_ = v;
  Update();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
  onTimer_ = std::move(handler);
  Update();
}

void TTimer::Update() {
  timer_.stop();
  if (!enabled_ || interval_ == 0 || !onTimer_) return;  // QTimer would fire at 0 ms
  // QTimer takes an int. An interval beyond INT_MAX ms (over 24 days) comes
  // only from a negative setting taken as unsigned; such a timer never ticks
  // within any real run, so it stays stopped.
  if (interval_ > kMaxInterval) return;
  timer_.start(static_cast<int>(interval_));
}

void TTimer::Tick() {
  // The tick is a catch point: the error is reported and the timer stays
  // armed. Ticks that fell due while a handler ran arrive as one.
  FireEvent(onTimer_, this);
}
