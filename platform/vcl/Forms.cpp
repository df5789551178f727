// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/Forms.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractSlider>
#include <QChildEvent>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QList>
#include <QMetaObject>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QShowEvent>
#include <QSize>
#include <QTimer>
#include <QTranslator>
#include <QVariant>
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "vcl/SysUtils.h"

TApplication* Application = nullptr;

namespace {

// Event dispatch of the whole program: the last catch point for errors.
class QtApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* e) override {
    try {
      return QApplication::notify(receiver, e);
    } catch (...) {
      ReportCurrentException();
      return false;
    }
  }

 protected:
  // The session manager ends the session (after its commit and save
  // requests, which close nothing) with a Quit sent to the application, as
  // QCoreApplication::quit() does. Qt's own handling would close every
  // window and leave the loop at once; ours closes the main form as its
  // close button does, and the loop ends after the messages already queued.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Quit && Application) {
      Application->QuitRequest();
      return true;
    }
    return QApplication::event(e);
  }
};

// The controls of a form: its direct child widgets that are not windows of
// their own (a message box owned by the form is a child too).
QList<QWidget*> ControlsOf(const QWidget* form) {
  QList<QWidget*> list;
  for (QObject* o : form->children()) {
    if (!o->isWidgetType()) continue;
    auto* w = static_cast<QWidget*>(o);
    if (!w->isWindow()) list.append(w);
  }
  return list;
}

int TabOrderOf(const QWidget* w) {
  const QVariant v = w->property(TControlT<QWidget>::kTabOrderProperty);
  return v.isValid() ? v.toInt() : -1;
}

}  // namespace

// ---------------------------------------------------------------- TForm

namespace {
std::map<std::string, TFormDefinition>& Definitions() {
  static std::map<std::string, TFormDefinition> definitions;
  return definitions;
}
}  // namespace

bool RegisterFormDefinition(const char* className, TFormDefinition definition) {
  return Definitions().emplace(className, definition).second;
}

void TForm::LoadDefinition() {
  const char* name = metaObject()->className();
  const auto it = Definitions().find(name);
  if (it == Definitions().end()) throw Exception(QStringLiteral("No definition of %1 is linked in").arg(QLatin1String(name)));
  it->second(this);
}

namespace {

// For screen readers a form is a window whose children are the controls
// shown: a hidden control (a field only the code uses) is not listed.
class FormAccessible : public QAccessibleWidget {
 public:
  explicit FormAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}

  QWidgetList Shown() const {
    QWidgetList shown;
    for (QObject* o : widget()->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (w && !w->isWindow() && !w->isHidden()) shown.append(w);
    }
    return shown;
  }
  int childCount() const override { return static_cast<int>(Shown().size()); }
  QAccessibleInterface* child(int index) const override {
    const QWidgetList shown = Shown();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown[index]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? static_cast<int>(Shown().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }
};

QAccessibleInterface* FormAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TForm")) return new FormAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

TForm::TForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  static const bool accessible = (QAccessible::installFactory(FormAccessibleFactory), true);
  (void)accessible;
  // Weston ends the connection of a window whose frame after a maximised
  // configure is not of that size, and Qt's frame there maximises on its
  // button whatever the flags say: a fixed size would end the program.
  sizeByHand_ = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  HoldSize(size());
}

TForm::~TForm() {
  if (handle_) DeallocateHWnd(handle_);  // later posts find no window
}

HWND TForm::Handle() {
  if (!handle_) handle_ = AllocateHWnd([this](TMessage& m) { Dispatch(m); });
  return handle_;
}

void TForm::SetClientSize(int width, int height) {
  HoldSize(QSize(width, height));
  Realign();
}

void TForm::SetAutoSize(bool on) {
  autoSize_ = on;
  Realign();
}

void TForm::Realign() {
  if (!autoSize_ || loading_ || realigning_) return;
  realigning_ = true;
  QRect box;
  const QList<QWidget*> controls = ControlsOf(this);
  for (QWidget* w : controls)
    if (!w->isHidden()) box = box.united(w->geometry());
  if (box.isValid()) {
    const QPoint shift = box.topLeft();
    if (!shift.isNull())
      for (QWidget* w : controls)
        if (!w->isHidden()) w->move(w->pos() - shift);
    HoldSize(box.size());
  }
  realigning_ = false;
}

namespace {
const Qt::WindowStates kBigStates = Qt::WindowMaximized | Qt::WindowFullScreen;
}

void TForm::HoldSize(QSize size) {
  heldSize_ = size;
  if (!sizeByHand_) {
    setFixedSize(size);
    return;
  }
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  setMinimumSize(size);
  // Until the compositor has let the window out of a maximised state, a
  // frame of any other size ends the connection: the size is taken on the
  // next resize.
  if (!givingUpState_ && !(windowState() & kBigStates)) resize(size);
}

void TForm::KeepHeldSize() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!givingUpState_ && !(windowState() & kBigStates) && size() != heldSize_) resize(heldSize_);
      },
      Qt::QueuedConnection);
}

void TForm::BeginLoading() {
  loading_ = true;
  setProperty(kLoadingProperty, true);  // read by the controls
}

void TForm::EndLoading() {
  loading_ = false;
  setProperty(kLoadingProperty, false);
  ApplyTabOrder();
  Realign();
}

void TForm::ApplyTabOrder() {
  QList<QWidget*> ordered;
  for (QWidget* w : ControlsOf(this)) {
    if (TabOrderOf(w) >= 0) {
      if (w->focusPolicy() == Qt::NoFocus) w->setFocusPolicy(Qt::StrongFocus);
      ordered.append(w);
    } else if (w->isHidden()) {
      w->setFocusPolicy(Qt::NoFocus);  // a hidden field never takes the focus
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const QWidget* a, const QWidget* b) { return TabOrderOf(a) < TabOrderOf(b); });
  for (qsizetype i = 1; i < ordered.size(); ++i) QWidget::setTabOrder(ordered[i - 1], ordered[i]);
}

void TForm::BindMessage(UINT msg, std::function<void(TMessage&)> handler) { handlers_[msg] = std::move(handler); }

void TForm::Dispatch(TMessage& m) {
  auto it = handlers_.find(m.Msg);
  if (it == handlers_.end()) return;  // default processing: nothing
  auto handler = it->second;
  try {
    handler(m);
  } catch (...) {
    ReportCurrentException();  // the loop goes on
  }
}

void TForm::DoCreate() {
  try {
    if (OnCreate) OnCreate(this);
  } catch (...) {
    ReportCurrentException();  // the start-up catch point: building goes on
  }
}

bool TForm::event(QEvent* e) {
  if (e->type() == ControlBoundsChangedEvent()) {
    Realign();
    return true;
  }
  // A drag on the edge of Qt's own frame resizes the window on Wayland, and
  // the compositor's answer to a given-up state resizes it too (the first
  // resize in a normal state after it).
  if (e->type() == QEvent::Resize && sizeByHand_ && !(windowState() & kBigStates)) {
    givingUpState_ = false;
    KeepHeldSize();
  }
  return QWidget::event(e);
}

bool TForm::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
      if (!realigning_ && watched->isWidgetType() && watched->parent() == this &&
          !static_cast<QWidget*>(watched)->isWindow())
        Realign();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, e);
}

void TForm::childEvent(QChildEvent* e) {
  if (e->added()) e->child()->installEventFilter(this);
  else if (e->removed()) e->child()->removeEventFilter(this);
  QWidget::childEvent(e);
}

void TForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (centred_) return;
  centred_ = true;
  if (QScreen* s = screen()) {
    QRect frame = frameGeometry();  // move() places the frame
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
  }
  if (!focusWidget()) {  // the first control of the Tab cycle starts with the focus
    QList<QWidget*> ordered;
    for (QWidget* w : ControlsOf(this))
      if (TabOrderOf(w) >= 0 && !w->isHidden() && w->isEnabled()) ordered.append(w);
    auto first = std::min_element(ordered.begin(), ordered.end(), [](const QWidget* a, const QWidget* b) {
      return TabOrderOf(a) < TabOrderOf(b);
    });
    if (first != ordered.end()) (*first)->setFocus(Qt::TabFocusReason);
  }
}

void TForm::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() != QEvent::WindowStateChange) return;
  // The window has one size. Qt's own frame on Wayland (drawn where the
  // compositor draws none) shows a maximise button whatever the window's
  // flags say, and a compositor may maximise on its own: the state is given
  // up at once, and with it the size (on Wayland after it has been taken).
  if (windowState() & kBigStates) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!(windowState() & kBigStates)) return;
          // The window is asked out of the state, but it has the state's
          // size until the compositor answers.
          if (sizeByHand_) givingUpState_ = true;
          setWindowState(windowState() & ~kBigStates);
        },
        Qt::QueuedConnection);
  }
}

void TForm::closeEvent(QCloseEvent* e) {
  TCloseAction action = caHide;
  try {
    if (OnClose) OnClose(this, action);
  } catch (...) {
    ReportCurrentException();
    action = caNone;  // the close is abandoned with the handler
  }
  if (action == caNone) {
    e->ignore();
    return;
  }
  if (Application && Application->MainForm() == this) {
    // The main form stays on screen until the loop ends.
    e->ignore();
    Application->Terminate();
    return;
  }
  switch (action) {
    case caFree:
      deleteLater();
      e->accept();
      break;
    case caMinimize:
      e->ignore();
      showMinimized();
      break;
    default:
      e->accept();
      break;
  }
}

// ---------------------------------------------------------------- TApplication

TApplication::TApplication(int& argc, char** argv) : qapp_(std::make_unique<QtApplication>(argc, argv)) {
  // Nothing else ends the loop: only the main form's close does.
  QApplication::setQuitOnLastWindowClosed(false);
  QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
  // Qt's own texts (a field's context menu, message boxes) in the window's
  // family at the platform's size: where fontconfig knows none of its
  // preferred sans-serif families, as with only fonts-liberation2, its
  // "sans-serif" is Liberation Mono.
  QFont qtFont = QApplication::font();
  qtFont.setFamilies({QStringLiteral("Liberation Sans")});
  QApplication::setFont(qtFont);
  // The window speaks Russian only, so Qt's own texts (a field's context
  // menu, standard buttons) must too, whatever the user's locale.
  auto* qtTexts = new QTranslator(qapp_.get());
  if (qtTexts->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qtTexts);
  title_ = TitleFromProgramFile(QCoreApplication::applicationFilePath());
  Application = this;
  ApplicationHandleException = [] { Application->HandleException(); };
  hiddenWindow_ = std::make_unique<QWidget>();  // never shown; owns boxes when no window is active
  hiddenWindow_->setWindowTitle(title_);
}

TApplication::~TApplication() {
  for (auto it = forms_.rbegin(); it != forms_.rend(); ++it) delete it->data();
  forms_.clear();
  hiddenWindow_.reset();
  if (Application == this) {
    Application = nullptr;
    ApplicationHandleException = nullptr;
  }
  qapp_.reset();
}

void TApplication::Run() {
  if (mainForm_) mainForm_->show();
  if (!terminated_) QApplication::exec();
}

void TApplication::QuitRequest() {
  if (terminated_ || terminating_) return;  // already on its way out: one close is enough
  if (mainForm_) mainForm_->close();
  else Terminate();
}

void TApplication::Terminate() {
  terminating_ = true;
  // At the end of the queue, so messages already posted are handled first.
  // (A posted QEvent::Quit would make Qt close every window once more.)
  QMetaObject::invokeMethod(
      qApp,
      [this] {
        terminated_ = true;
        QCoreApplication::exit(0);  // ends every running loop, nested ones too
      },
      Qt::QueuedConnection);
}

QString TApplication::TitleFromProgramFile(const QString& path) {
  QString name = path.mid(path.lastIndexOf(u'/') + 1);
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString TApplication::ErrorText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

void TApplication::ShowException(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) ShowMessage(ex->Message());
  else ShowMessage(QString::fromUtf8(e.what()));
}

void TApplication::HandleException() {
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowMessage(QStringLiteral("Unknown error"));
  }
}

void TApplication::ShowMessage(const QString& message) {
  // (1) No capture survives the box: a drag or a held arrow ends here.
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  for (QWidget* w : QApplication::allWidgets()) {
    // A control with a mode of its own leaves it; plain sliders and
    // buttons are let go of here.
    QEvent cancel(CancelModeEvent());
    QCoreApplication::sendEvent(w, &cancel);
    if (auto* slider = qobject_cast<QAbstractSlider*>(w); slider && slider->isSliderDown())
      slider->setSliderDown(false);
    else if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isDown())
      button->setDown(false);
  }
  // (2) Where to come back to.
  QPointer<QWidget> active = QApplication::activeWindow();
  QPointer<QWidget> focused = active ? active->focusWidget() : nullptr;
  // (3) The box, modal to the whole program; its loop goes on running
  // timers and posted messages, and a further error opens a further box.
  QMessageBox box(QMessageBox::Critical, title_, ErrorText(message), QMessageBox::Ok,
                  active ? active.data() : hiddenWindow_.get());
  box.setWindowModality(Qt::ApplicationModal);
  if (OnMessageBoxShown) {
    QPointer<QMessageBox> shown = &box;
    QTimer::singleShot(0, &box, [this, shown] {
      if (shown && OnMessageBoxShown) OnMessageBoxShown(shown.data());
    });
  }
  box.exec();
  // (4) Back to the window and control that had the focus.
  if (active) {
    active->activateWindow();
    if (focused) focused->setFocus(Qt::ActiveWindowFocusReason);
  }
}
