#pragma once
#include <QObject>
#include <QWidget>
#include <functional>

using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TShiftState = Qt::KeyboardModifiers;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;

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
  }
  bool Visible() const { return !this->isHidden(); }
  void SetVisible(bool v) { this->setVisible(v); }
  void SetTabOrder(int order) { tabOrder_ = order; }
  int TabOrder() const { return tabOrder_; }
  void SetTabStop(bool v) { this->setFocusPolicy(v ? Qt::StrongFocus : Qt::NoFocus); }

 private:
  int tabOrder_ = -1;
};
