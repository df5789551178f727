// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/ComCtrls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointF>
#include <QString>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVariant>
#include <algorithm>
#include <cmath>

namespace {

// A screen reader hears how high the thumb stands, in percent: the bottom
// is 0, the top (the minimum) 100.
class TrackBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TrackBarAccessible(TTrackBar* w) : QAccessibleWidget(w, QAccessible::Slider) {}
  TTrackBar* Bar() const { return static_cast<TTrackBar*>(widget()); }
  int Percent() const {
    const TTrackBar* b = Bar();
    const int64_t range = int64_t{b->Max()} - b->Min();
    if (range <= 0) return 0;
    return static_cast<int>(std::lround(100.0 * static_cast<double>(int64_t{b->Max()} - b->Position()) /
                                        static_cast<double>(range)));
  }

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? QString::asprintf("%d%%", Percent()) : QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QVariant currentValue() const override { return Percent(); }
  void setCurrentValue(const QVariant&) override {}  // moved by keys, mouse and wheel
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface* TrackBarAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TTrackBar")) return new TrackBarAccessible(static_cast<TTrackBar*>(object));
  return nullptr;
}

}  // namespace

TTrackBar::TTrackBar(QWidget* parent) : TControlT<QSlider>(parent) {
  static const bool accessible = (QAccessible::installFactory(TrackBarAccessibleFactory), true);
  (void)accessible;
  setOrientation(Qt::Vertical);
  // The minimum is at the top; keys and the wheel move the thumb the way
  // the picture suggests (Down and PageDown towards the bottom, i.e. larger).
  setInvertedAppearance(true);
  setInvertedControls(true);
  setTickPosition(QSlider::TicksRight);
  setSingleStep(1);
  setPageStep(2);
  setTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  SyncWidget();
  // actionTriggered comes with sliderPosition() already moved; the value
  // follows once the slot returns.
  connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
    if (!syncing_) UserScroll();
  });
  connect(this, &QAbstractSlider::sliderReleased, this, [this] {
    if (!syncing_) UserScroll();
  });
}

void TTrackBar::SyncWidget() {
  syncing_ = true;
  setRange(min_, max_);  // min_ <= max_ always holds, so Qt drags nothing along
  setValue(position_);
  setTickInterval(std::max(frequency_, 1));
  syncing_ = false;
}

void TTrackBar::Changed() {
  if (OnChange && !FormLoading(this)) {
    TNotifyEvent handler = OnChange;
    handler(this);
  }
}

void TTrackBar::UserScroll() {
  position_ = std::clamp(sliderPosition(), min_, max_);
  if (!FormLoading(this)) FireEvent(OnChange, this);  // also when the position stayed
}

void TTrackBar::SetPosition(int32_t v) {
  v = std::clamp(v, min_, max_);
  if (v == position_) return;
  position_ = v;
  SyncWidget();
  Changed();
}

void TTrackBar::SetMin(int32_t v) {
  if (v > max_ || v == min_) return;
  min_ = v;
  const bool moved = position_ < min_;
  if (moved) position_ = min_;
  SyncWidget();
  if (moved) Changed();
}

void TTrackBar::SetMax(int32_t v) {
  if (v < min_ || v == max_) return;
  max_ = v;
  const bool moved = position_ > max_;
  if (moved) position_ = max_;
  SyncWidget();
  if (moved) Changed();
}

void TTrackBar::SetFrequency(int32_t v) {
  if (v == frequency_) return;
  frequency_ = v;
  SyncWidget();
  update();
}

bool TTrackBar::event(QEvent* e) {
  if (e->type() == CancelModeEvent()) {
    CancelDrag();
    return true;
  }
  return TControlT<QSlider>::event(e);
}

void TTrackBar::CancelDrag() {
  if (!isSliderDown()) return;
  syncing_ = true;
  // A release as the slider would get it clears its pressed part, too.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(), QPointF(), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  mouseReleaseEvent(&release);
  setSliderDown(false);
  syncing_ = false;
}

void TTrackBar::keyPressEvent(QKeyEvent* e) {
  // Steps of 1 or 2 out of a volume's 65535 are nothing a listener hears:
  // the keys take a share of the range instead, at least 1.
  const int64_t range = int64_t{max_} - min_;
  const auto share = [range](int64_t parts) {
    return static_cast<int>(std::clamp<int64_t>((range + parts / 2) / parts, 1, INT32_MAX));
  };
  const int single = singleStep(), page = pageStep();
  setSingleStep(share(100));
  setPageStep(share(10));
  QSlider::keyPressEvent(e);
  setSingleStep(single);
  setPageStep(page);
}

void TTrackBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  opt.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle | QStyle::SC_SliderTickmarks;
  // Ticks closer than a pixel make a solid bar anyway; drawing each of
  // 65536 of them would cost milliseconds on every repaint.
  const int64_t range = int64_t{max_} - min_;
  const int span = std::max(1, height());
  int64_t interval = std::max(frequency_, 1);
  if (range / interval > span) interval *= (range / interval + span - 1) / span;
  opt.tickInterval = static_cast<int>(std::min<int64_t>(interval, INT32_MAX));
  style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
}
