// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "vcl/Controls.h"

// Static text that sizes itself to its caption in its font.
class TLabel : public TControlT<QLabel> {
  Q_OBJECT
 public:
  explicit TLabel(QWidget* parent);
  QString Caption() const { return text(); }
  void SetCaption(const QString& caption);  // resizes, which realigns the form
  // The place is kept; the size always follows the caption.
  void SetBounds(int left, int top, int width, int height);
  QColor FontColor() const;
  void SetFontColor(const QColor& c);
  // A link: for screen readers role link, with an action "activate" that
  // clicks it; given a place in the Tab cycle, Enter and Space click it.
  // Otherwise the label is static text.
  bool Link() const { return link_; }
  void SetLink(bool link);

  TNotifyEvent OnClick;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnMouseLeave;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  bool link_ = false;
};

class TButton : public TControlT<QPushButton> {
  Q_OBJECT
 public:
  explicit TButton(QWidget* parent);
  QString Caption() const { return text(); }
  void SetCaption(const QString& c) { setText(c); }
  TNotifyEvent OnClick;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class TEdit : public TControlT<QLineEdit> {
  Q_OBJECT
 public:
  explicit TEdit(QWidget* parent);
  QString Text() const { return text(); }
  void SetText(const QString& t) { setText(t); }
};
