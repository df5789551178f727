#include "vcl/Gauges.h"

#include <QPainter>
#include <algorithm>

TGauge::TGauge(QWidget* parent) : TControlT<QWidget>(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted
}

void TGauge::SetProgress(int v) {
  v = std::clamp(v, 0, 100);
  if (v == progress_) return;  // unchanged: nothing is drawn
  progress_ = v;
  repaint();  // now, inside the caller's handler, not at the next paint event
}

void TGauge::SetForeColor(const QColor& c) {
  if (c == fore_) return;
  fore_ = c;
  update();
}

void TGauge::paintEvent(QPaintEvent*) {
  ++paints_;
  QPainter p(this);
  const QRect all = rect();
  p.fillRect(all, Qt::black);  // the frame
  const QRect inner = all.adjusted(1, 1, -1, -1);
  if (inner.isEmpty()) return;
  p.fillRect(inner, Qt::white);
  const int bar = inner.height() * progress_ / 100;
  if (bar > 0) p.fillRect(QRect(inner.left(), inner.bottom() - bar + 1, inner.width(), bar), fore_);

  // The text inverts what lies under it: black on white, the bar's
  // complement on the bar. Without antialiasing every pixel is either
  // inverted or untouched.
  QFont f = font();
  f.setStyleStrategy(QFont::NoAntialias);
  p.setFont(f);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setClipRect(inner);
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  p.setPen(Qt::white);
  p.drawText(all, Qt::AlignCenter, QString::asprintf("%d%%", progress_));
}
