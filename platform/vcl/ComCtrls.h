// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QSlider>
#include <cstdint>

#include "vcl/Controls.h"

// Vertical track bar, minimum at the top.
// SetPosition clamps into [Min, Max] and fires OnChange at once when the
// position changed; a bound that would cross the other is ignored; every
// user scroll fires OnChange, even when the position stayed. The arrow
// keys step by 1 % of the range, PageUp and PageDown by 10 %; the mouse
// keeps the single step of 1 and the page step of 2.
class TTrackBar : public TControlT<QSlider> {
  Q_OBJECT
 public:
  explicit TTrackBar(QWidget* parent);
  int32_t Min() const { return min_; }
  int32_t Max() const { return max_; }
  int32_t Position() const { return position_; }
  int32_t Frequency() const { return frequency_; }
  void SetMin(int32_t v);
  void SetMax(int32_t v);
  void SetPosition(int32_t v);
  void SetFrequency(int32_t v);

  TNotifyEvent OnChange;

  // Ends a drag without an event (the error reporter cancels the capture).
  void CancelDrag();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void SyncWidget();
  void Changed();      // a change made from code: OnChange raises to the caller
  void UserScroll();   // a scroll by the user: OnChange at its own catch point
  int32_t min_ = 0, max_ = 10, position_ = 0, frequency_ = 1;
  bool syncing_ = false;
};
