// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QColor>
#include <QWidget>

#include "vcl/Controls.h"

// Vertical bar gauge 0..100: one-pixel black frame, white inside, a bar in
// ForeColor growing from the bottom, the "%d%%" text drawn by inverting the
// pixels under it. Repaints at once when the shown percentage changes, and
// only then.
class TGauge : public TControlT<QWidget> {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent);
  int Progress() const { return progress_; }
  void SetProgress(int v);  // clamped into 0..100
  QColor ForeColor() const { return fore_; }
  void SetForeColor(const QColor& c);
  int PaintCount() const { return paints_; }  // for tests of "redraw only on change"

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int progress_ = 0;
  QColor fore_{0, 128, 0};
  int paints_ = 0;
};
