// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/StdCtrls.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>

TLabel::TLabel(QWidget* parent) : TControlT<QLabel>(parent) {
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
