// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QLineEdit>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <cstdint>

#include "vcl/Controls.h"

class QToolButton;
class QKeyEvent;

// Numeric spin field: a line edit with up and down arrows.
// Value() converts the text as it stands (TryStrToInt); text that does not
// convert reads MinValue(); the reading is never clamped. The text is
// corrected into MinValue..MaxValue only when the focus moves to another
// control of the same window, and on an arrow step.
class TSpinEdit : public TControlT<QWidget> {
  Q_OBJECT
 public:
  explicit TSpinEdit(QWidget* parent);

  int32_t Value() const;
  void SetValue(int32_t v);  // writes the decimal text
  QString Text() const;
  void SetText(const QString& t);  // fires OnChange when the text differs
  int32_t MinValue() const { return min_; }
  int32_t MaxValue() const { return max_; }
  int32_t Increment() const { return increment_; }
  void SetMinValue(int32_t v) { min_ = v; }
  void SetMaxValue(int32_t v) { max_ = v; }
  void SetIncrement(int32_t v) { increment_ = v; }

  QLineEdit* Editor() const { return edit_; }
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

  // Fires on every change of the text, but not while the window is being
  // built (SetLoading(true)).
  TNotifyEvent OnChange;
  void SetLoading(bool loading) { loading_ = loading; }

  // An arrow step (+1 Up, -1 Down) as the user makes it: the text becomes
  // the reading plus or minus Increment, clamped; OnChange runs at its own
  // catch point.
  void StepBy(int direction);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* e) override;
  // The field holds the focus itself and hands these to its editor.
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void CorrectOnExit();
  // Sets the text; OnChange runs when it differs, at a catch point when the
  // user caused it, otherwise raising to the caller.
  void ChangeText(const QString& t, bool byUser);
  bool KeyPress(QKeyEvent* e);  // true when the key is taken here
  bool Loading() const;
  bool internal_ = false;  // our own write to the editor is in progress
  QLineEdit* edit_;
  QToolButton* up_;
  QToolButton* down_;
  int32_t min_ = 0, max_ = 100, increment_ = 1;
  bool loading_ = false;
  // A held arrow: steps at the press, then after kRepeatDelayMs and every
  // kRepeatIntervalMs until it is let go.
  QTimer repeat_;
  int held_ = 0;  // the direction of the arrow held, 0 when none
 public:
  static constexpr int kRepeatDelayMs = 400;
  static constexpr int kRepeatIntervalMs = 100;
};
