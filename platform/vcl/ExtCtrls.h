// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>

#include "vcl/Controls.h"

// Periodic timer. Assigning Enabled or Interval a different value restarts
// the count (if Interval != 0, Enabled and OnTimer is set); an equal value
// does nothing. SetOnTimer restarts the count too. Interval 0 never ticks.
// An error in the handler is reported and the timer keeps ticking.
class TTimer : public QObject {
  Q_OBJECT
 public:
  explicit TTimer(QObject* owner);
  bool Enabled() const { return enabled_; }
  uint32_t Interval() const { return interval_; }
  // The longest interval that ticks; a longer one never does.
  static constexpr uint32_t kMaxInterval = 2147483647u;
  void SetEnabled(bool v);
  void SetInterval(uint32_t v);
  void SetOnTimer(TNotifyEvent handler);
  const TNotifyEvent& OnTimer() const { return onTimer_; }
  bool IsRunning() const { return timer_.isActive(); }  // for tests
  int RemainingTime() const { return timer_.remainingTime(); }  // ms; -1 when stopped; for tests

 private:
  void Update();
  void Tick();
  QTimer timer_;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
};
