// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/Gauges.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFont>
#include <QPaintEvent>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QVariant>
#include <algorithm>

namespace {

// A bar whose value is the percentage shown. Qt 6.4 has no level-bar role;
// a progress bar is the nearest a screen reader knows.
class GaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit GaugeAccessible(TGauge* w) : QAccessibleWidget(w, QAccessible::ProgressBar) {}
  TGauge* Gauge() const { return static_cast<TGauge*>(widget()); }

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? QString::asprintf("%d%%", Gauge()->Progress()) : QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QVariant currentValue() const override { return Gauge()->Progress(); }
  void setCurrentValue(const QVariant&) override {}  // shows, takes nothing
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface* GaugeAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TGauge")) return new GaugeAccessible(static_cast<TGauge*>(object));
  return nullptr;
}

}  // namespace

TGauge::TGauge(QWidget* parent) : TControlT<QWidget>(parent) {
  static const bool accessible = (QAccessible::installFactory(GaugeAccessibleFactory), true);
  (void)accessible;
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted
}

void TGauge::SetProgress(int v) {
  v = std::clamp(v, 0, 100);
  if (v == progress_) return;  // unchanged: nothing is drawn
  progress_ = v;
  repaint();  // now, inside the caller's handler, not at the next paint event
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, v);
    QAccessible::updateAccessibility(&changed);
  }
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
