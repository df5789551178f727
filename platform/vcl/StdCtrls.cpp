// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/StdCtrls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <utility>

namespace {

const QString kActivate = QStringLiteral("activate");

// A label that is a link: named by its caption, with one action that clicks
// it. Other labels keep Qt's own static text.
class LinkAccessible : public QAccessibleWidget {
 public:
  explicit LinkAccessible(TLabel* w) : QAccessibleWidget(w, QAccessible::Link) {}
  TLabel* Label() const { return static_cast<TLabel*>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return Label()->Caption();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.linked = true;
    return s;
  }
  QStringList actionNames() const override { return {kActivate}; }
  QString localizedActionDescription(const QString& name) const override {
    return name == kActivate ? QStringLiteral("Открыть ссылку") : QString();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& name) override {
    if (name != kActivate) return;
    // From the event loop, as a click comes: the handler may show a box,
    // and the screen reader's call returns meanwhile.
    QPointer<TLabel> label = Label();
    QMetaObject::invokeMethod(label, [label] {
      if (label) FireEvent(label->OnClick, label.data());
    }, Qt::QueuedConnection);
  }
};

QAccessibleInterface* LabelAccessibleFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("TLabel")) return nullptr;
  auto* label = static_cast<TLabel*>(object);
  return label->Link() ? new LinkAccessible(label) : nullptr;
}

}  // namespace

TLabel::TLabel(QWidget* parent) : TControlT<QLabel>(parent) {
  static const bool accessible = (QAccessible::installFactory(LabelAccessibleFactory), true);
  (void)accessible;
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setMargin(0);
  setIndent(0);
  setMouseTracking(true);  // hover moves without a button pressed
  setFocusPolicy(Qt::NoFocus);
  adjustSize();
}

void TLabel::SetCaption(const QString& caption) {
  if (caption == text()) return;
  setText(caption);
  adjustSize();
  ControlBoundsChanged(this);
}

void TLabel::SetBounds(int left, int top, int, int) {
  move(left, top);
  adjustSize();
  ControlBoundsChanged(this);
}

void TLabel::SetLink(bool link) {
  if (link == link_) return;
  link_ = link;
  // Reached with Tab, as links are; a click opens it without leaving the
  // focus (and its frame) on it.
  setFocusPolicy(link ? Qt::TabFocus : Qt::NoFocus);
  // An interface made before (a caption change tells screen readers) holds
  // the old role: the next one asked for is made anew.
  QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(this)));
}

QColor TLabel::FontColor() const { return palette().color(QPalette::WindowText); }

void TLabel::SetFontColor(const QColor& c) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, c);
  setPalette(pal);
}

void TLabel::mouseReleaseEvent(QMouseEvent* e) {
  QLabel::mouseReleaseEvent(e);
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) FireEvent(OnClick, this);
}

void TLabel::mouseMoveEvent(QMouseEvent* e) {
  QLabel::mouseMoveEvent(e);
  const QPoint pos = e->position().toPoint();
  FireEvent(OnMouseMove, this, e->modifiers(), pos.x(), pos.y());
}

void TLabel::leaveEvent(QEvent* e) {
  QLabel::leaveEvent(e);
  FireEvent(OnMouseLeave, this);
}

void TLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) {  // e.g. the form's font set after the caption
    adjustSize();
    ControlBoundsChanged(this);
  }
}

void TLabel::keyPressEvent(QKeyEvent* e) {
  // A focused link opens with Return, the keypad's Enter or Space, as a
  // link in a browser or a button here does; with Shift, Ctrl or Alt held
  // the key is not the link's.
  const bool key = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
  if (link_ && key && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !e->isAutoRepeat()) {
    FireEvent(OnClick, this);
    return;
  }
  QLabel::keyPressEvent(e);
}

void TLabel::paintEvent(QPaintEvent* e) {
  QLabel::paintEvent(e);
  if (!hasFocus()) return;
  // The focused link shows the style's focus frame around its caption:
  // it has neither underline nor hand pointer to tell it otherwise.
  QPainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.backgroundColor = palette().color(QPalette::Window);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

TButton::TButton(QWidget* parent) : TControlT<QPushButton>(parent) {
  setAutoDefault(false);  // no default-button frame: the buttons keep their size and look
  connect(this, &QAbstractButton::clicked, this, [this] { FireEvent(OnClick, this); });
}

void TButton::keyPressEvent(QKeyEvent* e) {
  // A focused button is pressed by Return and the keypad's Enter as by
  // Space; outside a dialog Qt does that only for auto-default buttons.
  // With Shift, Ctrl or Alt held the key is not the button's.
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    click();
    return;
  }
  TControlT<QPushButton>::keyPressEvent(e);
}

TEdit::TEdit(QWidget* parent) : TControlT<QLineEdit>(parent) {}
