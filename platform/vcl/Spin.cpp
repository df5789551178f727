// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/Spin.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QResizeEvent>
#include <QToolButton>
#include <algorithm>
#include <utility>

#include "vcl/SysUtils.h"

namespace {

QToolButton* MakeArrow(QWidget* parent, Qt::ArrowType arrow) {
  auto* b = new QToolButton(parent);
  b->setArrowType(arrow);
  b->setFocusPolicy(Qt::NoFocus);  // the field keeps the focus
  // Not the button's own repeat: it steps only after its delay, and once
  // more on release.
  b->setAutoRepeat(false);
  return b;
}

// What a screen reader sees: one spin button named by its label, whose
// value is the reading; the editor and the arrows inside are not listed,
// as with Qt's own spin box.
class SpinAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit SpinAccessible(TSpinEdit* w) : QAccessibleWidget(w, QAccessible::SpinBox) {}
  TSpinEdit* Spin() const { return static_cast<TSpinEdit*>(widget()); }

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? Spin()->Text() : QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QVariant currentValue() const override { return Spin()->Value(); }
  void setCurrentValue(const QVariant&) override {}  // typed or stepped, as the user does
  QVariant maximumValue() const override { return Spin()->MaxValue(); }
  QVariant minimumValue() const override { return Spin()->MinValue(); }
  QVariant minimumStepSize() const override { return Spin()->Increment(); }
};

QAccessibleInterface* SpinAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TSpinEdit")) return new SpinAccessible(static_cast<TSpinEdit*>(object));
  return nullptr;
}

}  // namespace

TSpinEdit::TSpinEdit(QWidget* parent)
    : TControlT<QWidget>(parent),
      edit_(new QLineEdit(this)),
      up_(MakeArrow(this, Qt::UpArrow)),
      down_(MakeArrow(this, Qt::DownArrow)) {
  static const bool accessible = (QAccessible::installFactory(SpinAccessibleFactory), true);
  (void)accessible;
  setFocusPolicy(Qt::StrongFocus);
  // The field itself takes the focus and hands keys and focus changes to
  // its editor, as Qt's own spin box does: a screen reader is told of the
  // spin button alone, not first of a nameless text inside it.
  edit_->setFocusProxy(this);
  setAttribute(Qt::WA_InputMethodEnabled);
  edit_->installEventFilter(this);
  connect(edit_, &QLineEdit::textChanged, this, [this] {
    if (QAccessible::isActive()) {
      QAccessibleValueChangeEvent changed(this, Value());
      QAccessible::updateAccessibility(&changed);
    }
    if (!internal_ && !Loading()) FireEvent(OnChange, this);  // typing, paste, cut, undo
  });
  repeat_.setTimerType(Qt::PreciseTimer);
  connect(&repeat_, &QTimer::timeout, this, [this] {
    // Let go unseen (a box took the mouse meanwhile): no more steps.
    if (!held_ || !(held_ > 0 ? up_ : down_)->isDown()) {
      held_ = 0;
      repeat_.stop();
      return;
    }
    repeat_.setInterval(kRepeatIntervalMs);
    StepBy(held_);
  });
  for (auto [b, direction] : {std::pair{up_, +1}, std::pair{down_, -1}}) {
    // A press first moves the focus into the field (which may make the
    // field that had it correct its text), then steps at once.
    connect(b, &QAbstractButton::pressed, this, [this, direction] {
      if (!edit_->hasFocus()) edit_->setFocus(Qt::MouseFocusReason);
      held_ = direction;
      repeat_.start(kRepeatDelayMs);
      StepBy(direction);
    });
    connect(b, &QAbstractButton::released, this, [this] {
      held_ = 0;
      repeat_.stop();
    });
  }
  resize(49, 22);
}

int32_t TSpinEdit::Value() const {
  int32_t v = 0;
  return TryStrToInt(edit_->text(), v) ? v : min_;
}

void TSpinEdit::SetValue(int32_t v) { SetText(QString::number(v)); }

QString TSpinEdit::Text() const { return edit_->text(); }

void TSpinEdit::SetText(const QString& t) { ChangeText(t, false); }

bool TSpinEdit::Loading() const { return loading_ || FormLoading(this); }

void TSpinEdit::ChangeText(const QString& t, bool byUser) {
  if (t == edit_->text()) return;
  internal_ = true;
  edit_->setText(t);
  internal_ = false;
  if (Loading()) return;
  if (byUser) {
    FireEvent(OnChange, this);
  } else if (OnChange) {
    TNotifyEvent handler = OnChange;
    handler(this);
  }
}

void TSpinEdit::StepBy(int direction) {
  // 64 bits: the reading plus the increment may leave the 32-bit range.
  const int64_t next = int64_t{Value()} + int64_t{direction} * increment_;
  const int64_t clamped = std::clamp<int64_t>(next, min_, std::max(min_, max_));
  ChangeText(QString::number(clamped), true);
}

void TSpinEdit::CorrectOnExit() {
  int32_t v = 0;
  if (!TryStrToInt(edit_->text(), v)) return;  // reads MinValue, which is in range
  const int32_t clamped = std::clamp(v, min_, std::max(min_, max_));
  if (clamped != v) ChangeText(QString::number(clamped), true);
}

bool TSpinEdit::KeyPress(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Up:
      StepBy(+1);
      return true;
    case Qt::Key_Down:
      StepBy(-1);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      QApplication::beep();
      return true;
    default:
      break;
  }
  // Shortcuts (paste, cut, undo, select all) are no typed characters.
  if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString decimal = QLocale().decimalPoint();
  for (const QChar c : e->text()) {
    const char16_t u = c.unicode();
    const bool allowed = (u >= u'0' && u <= u'9') || u == u'+' || u == u'-' || u < 0x20 || u == 0x7F ||
                         (decimal.size() == 1 && c == decimal[0]);
    if (!allowed) {
      QApplication::beep();
      return true;
    }
  }
  return false;
}

bool TSpinEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    if (event->type() == QEvent::KeyPress) return KeyPress(static_cast<QKeyEvent*>(event));
    if (event->type() == QEvent::FocusOut) {
      // Only a move to another control of the window corrects the text;
      // losing the window's activation (an error box, another program) does not.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) CorrectOnExit();
    }
  }
  return TControlT<QWidget>::eventFilter(watched, event);
}

// Focus changes reach the editor through its event filter above; keys are
// filtered here and given to the editor directly, since a key it ignores
// goes on to its parent, this field.
void TSpinEdit::focusInEvent(QFocusEvent* e) { QCoreApplication::sendEvent(edit_, e); }

void TSpinEdit::focusOutEvent(QFocusEvent* e) { QCoreApplication::sendEvent(edit_, e); }

void TSpinEdit::keyPressEvent(QKeyEvent* e) {
  if (!KeyPress(e)) edit_->event(e);
}

void TSpinEdit::keyReleaseEvent(QKeyEvent* e) { edit_->event(e); }

void TSpinEdit::inputMethodEvent(QInputMethodEvent* e) { edit_->event(e); }

QVariant TSpinEdit::inputMethodQuery(Qt::InputMethodQuery query) const { return edit_->inputMethodQuery(query); }

void TSpinEdit::contextMenuEvent(QContextMenuEvent* e) {
  // The menu key; a click on the arrows is not the editor's.
  if (e->reason() == QContextMenuEvent::Keyboard) {
    edit_->event(e);
  } else {
    e->ignore();
  }
}

void TSpinEdit::resizeEvent(QResizeEvent* e) {
  TControlT<QWidget>::resizeEvent(e);
  const int w = width(), h = height();
  const int bw = std::min(15, w / 2);
  edit_->setGeometry(0, 0, w - bw, h);
  up_->setGeometry(w - bw, 0, bw, h / 2);
  down_->setGeometry(w - bw, h / 2, bw, h - h / 2);
}
