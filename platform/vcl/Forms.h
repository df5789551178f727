// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "vcl/Controls.h"
#include "base/Messages.h"

class TForm;
// A form's definition: its components, properties, texts and event
// bindings. Definitions register themselves by the form's class name, so
// that the form's code need not know where its definition lives.
using TFormDefinition = void (*)(TForm* form);
bool RegisterFormDefinition(const char* className, TFormDefinition definition);

enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

// A top-level window. One size, only the close button in its title bar
// (a frame that shows a maximise button anyway only gives the window back
// its size), centred when first shown. With AutoSize the client area is
// fitted to the visible controls (and they are moved so the box starts at
// 0,0) whenever a control's size or visibility changes.
class TForm : public QWidget {
  Q_OBJECT
 public:
  explicit TForm(QWidget* parent = nullptr);
  ~TForm() override;

  // Allocated on first use; stays valid for the form's life. Posting to it
  // after the form is gone does nothing.
  HWND Handle();

  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& c) { setWindowTitle(c); }
  void SetClientSize(int width, int height);
  int ClientWidth() const { return width(); }
  int ClientHeight() const { return height(); }
  void SetAutoSize(bool on);
  bool AutoSize() const { return autoSize_; }
  void Realign();

  // Builds the form from the definition registered under its class name,
  // as a form file would; a form's constructor calls it. Throws when no
  // definition was linked in.
  void LoadDefinition();
  // The window definition is being loaded: no change events fire.
  void BeginLoading();
  void EndLoading();  // applies the tab order, realigns
  bool Loading() const { return loading_; }

  // Window messages posted to Handle() are dispatched here by number; an
  // error in a handler is reported and the loop goes on. Unbound numbers
  // are ignored (default processing).
  void BindMessage(UINT msg, std::function<void(TMessage&)> handler);
  void Dispatch(TMessage& m);

  TNotifyEvent OnCreate;
  TCloseEvent OnClose;
  void DoCreate();  // runs OnCreate at its own catch point

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void childEvent(QChildEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void ApplyTabOrder();
  void HoldSize(QSize size);
  void KeepHeldSize();
  HWND handle_ = nullptr;
  // On Wayland a compositor may impose a size (maximised) that the window
  // must take for a moment: only a minimum is set there, and the window is
  // brought back to the held size.
  bool sizeByHand_ = false;
  bool givingUpState_ = false;  // asked out of maximised, the compositor has not answered yet
  QSize heldSize_;
  bool autoSize_ = false;
  bool loading_ = false;
  bool realigning_ = false;
  bool centred_ = false;
  std::map<UINT, std::function<void(TMessage&)>> handlers_;
};

class TApplication : public QObject {
  Q_OBJECT
 public:
  // Creates the Qt application (whose event dispatch is the last catch
  // point for errors, and whose Quit goes to QuitRequest) with Qt's own
  // texts in Russian, and the hidden application window.
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  void Initialize() {}
  template <class T>
  void CreateForm(T*& ref) {
    ref = new T();
    forms_.emplace_back(ref);
    if (!mainForm_) mainForm_ = ref;
    ref->DoCreate();
  }
  // Shows the main form and runs the message loop until it closes.
  void Run();
  // Queues the quit request behind the messages already posted. Once it
  // has been handled it stays in force: a quit that ends an error box's
  // loop ends the main loop too, and one handled before Run() (in a
  // start-up error box) keeps Run() from entering the loop at all.
  void Terminate();
  bool Terminated() const { return terminated_; }
  // A quit from outside the program: the session ending, a Quit event,
  // QCoreApplication::quit(). The main form closes as by its close button,
  // whose close then asks for Terminate; nothing happens once that is under
  // way.
  void QuitRequest();
  TForm* MainForm() const { return mainForm_; }

  // Default title: the program file's name without directory, cut before
  // its first ".", every character after the first in lower case.
  QString Title() const { return title_; }
  static QString TitleFromProgramFile(const QString& path);

  // The message text: "." appended when the message is not empty and its
  // last character's code is above that of ".".
  static QString ErrorText(const QString& message);

  // The error reporter: cancels a mouse capture, then shows a modal box
  // (stop icon, OK, the title as caption) owned by the active window or the
  // hidden application window. Timers and posted messages go on running in
  // its loop; the active window and focused control are given back after.
  void ShowException(const std::exception& e);
  // For use inside a catch block: reports whatever is being handled.
  void HandleException();
  QWidget* HiddenWindow() const { return hiddenWindow_.get(); }

  // Test hook: called from inside the box's loop once it is showing.
  std::function<void(QMessageBox*)> OnMessageBoxShown;

 private:
  std::unique_ptr<QApplication> qapp_;
  QString title_;
  QPointer<TForm> mainForm_;
  std::unique_ptr<QWidget> hiddenWindow_;
  std::vector<QPointer<TForm>> forms_;  // destroyed with the application
  bool terminated_ = false;
  bool terminating_ = false;  // Terminate has been called
  void ShowMessage(const QString& message);
};

extern TApplication* Application;
