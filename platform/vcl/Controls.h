// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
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
// exception being handled (Application->HandleException) and returns.
void ReportCurrentException();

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

// What a control asks of the window that holds it. The form implements
// it; controls know only this, so the form may know them without a circle.
class TControlHost {
 public:
  // The window is being built from its definition: no change events fire.
  virtual bool Loading() const = 0;
  // A control's size, place or visibility changed: fit the window again.
  virtual void Realign() = 0;

 protected:
  ~TControlHost() = default;
};

// The nearest window above w that hosts controls; null for a loose widget.
inline TControlHost* HostOf(const QWidget* w) {
  for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* h = dynamic_cast<TControlHost*>(const_cast<QWidget*>(p))) return h;
    if (p->isWindow()) break;
  }
  return nullptr;
}

// True while the form that holds w is being built from its definition.
inline bool FormLoading(const QWidget* w) {
  const TControlHost* h = HostOf(w);
  return h && h->Loading();
}
// A control's size or place was set from code: an auto-sized form fits
// itself again (resize events of hidden widgets arrive only when shown).
inline void ControlBoundsChanged(QWidget* control) {
  if (TControlHost* h = HostOf(control)) h->Realign();
}

// A control that holds the mouse in a mode of its own (a drag) and can be
// told to leave it, as when a message box takes over.
class TCancelMode {
 public:
  virtual void CancelMode() = 0;

 protected:
  ~TCancelMode() = default;
};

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
