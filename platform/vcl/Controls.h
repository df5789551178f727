// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QVariant>
#include <functional>
#include <utility>

using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TShiftState = Qt::KeyboardModifiers;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;

// The catch point of a control's event or a window message: reports the
// exception being handled and returns. The application object, while it
// runs, sets the hook that reports it (in a box); without one the message
// goes to the log.
void ReportCurrentException();
extern void (*ApplicationHandleException)();

// Runs an event caused by the user (a click, a key, a scroll) at its own
// catch point, so no error crosses a Qt event handler. Events caused by a
// setter called from code run directly instead, and raise to the caller.
template <class F, class... A>
void FireEvent(const F& event, A&&... args) {
  if (!event) return;
  F handler = event;  // the handler may replace the event while it runs
  try {
    handler(std::forward<A>(args)...);
  } catch (...) {
    ReportCurrentException();
  }
}

// Controls and the window that holds them speak without knowing each
// other's classes: the form marks itself with a property while it loads its
// definition, a control tells its window of a changed size with an event,
// and the window tells its controls to leave a mode of their own (a drag)
// with another, as Windows does with WM_CANCELMODE.
inline constexpr const char* kLoadingProperty = "zvLoading";
QEvent::Type ControlBoundsChangedEvent();
QEvent::Type CancelModeEvent();

// The window that holds w; null for a widget with no parent.
inline QWidget* HostOf(const QWidget* w) {
  const QWidget* parent = w ? w->parentWidget() : nullptr;
  return parent ? parent->window() : nullptr;
}
// True while the form that holds w is being built from its definition.
inline bool FormLoading(const QWidget* w) {
  const QWidget* h = HostOf(w);
  return h && h->property(kLoadingProperty).toBool();
}
// A control's size or place was set from code: an auto-sized form fits
// itself again (resize events of hidden widgets arrive only when shown).
void ControlBoundsChanged(QWidget* control);

// Geometry and visibility shared by every control; W is the Qt widget it is.
// Controls are created with the form's client area as parent and are owned by it.
template <class W>
class TControlT : public W {
 public:
  using W::W;
  int Left() const { return this->x(); }
  int Top() const { return this->y(); }
  int Width() const { return this->width(); }
  int Height() const { return this->height(); }
  void SetBounds(int left, int top, int width, int height) {
    this->setGeometry(left, top, width, height);
    ControlBoundsChanged(this);
  }
  bool Visible() const { return !this->isHidden(); }
  void SetVisible(bool v) { this->setVisible(v); }
  void SetTabOrder(int order) {
    tabOrder_ = order;
    this->setProperty(kTabOrderProperty, order);  // read by the form
  }
  static constexpr const char* kTabOrderProperty = "zvTabOrder";
  int TabOrder() const { return tabOrder_; }
  void SetTabStop(bool v) { this->setFocusPolicy(v ? Qt::StrongFocus : Qt::NoFocus); }

 private:
  int tabOrder_ = -1;
};
