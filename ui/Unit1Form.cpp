// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's definition: what a form file holds.
#include "ui/Unit1Form.h"

#include <QColor>
#include <QFont>
#include <QString>

#include "monitor/Unit1.h"

namespace {

// Builds one control of class C with the form as its constructor argument, then names it and
// places it. The name is decoded as Latin-1, so it must stay within that set; captions go in as
// QString because they are Cyrillic. The caller stores the returned pointer in the form's own
// field.
template <class C>
C* Make(TForm1* form, const char* name, int left, int top, int width, int height) {
  auto* c = new C(form);
  c->setObjectName(QString::fromLatin1(name));
  c->SetBounds(left, top, width, height);
  return c;
}

TLabel* MakeLabel(TForm1* form, const char* name, int left, int top, int width, const QString& caption) {
  auto* l = Make<TLabel>(form, name, left, top, width, 13);
  l->SetCaption(caption);
  return l;
}

// Each spin box gets the same 49 by 22 size and the range 0 to 100. The limits are set before the
// value, so a start value such as 80 is applied with the final range in place.
TSpinEdit* MakeSpin(TForm1* form, const char* name, int left, int top, int value, int tabOrder) {
  auto* s = Make<TSpinEdit>(form, name, left, top, 49, 22);
  s->SetMinValue(0);
  s->SetMaxValue(100);
  s->SetIncrement(1);
  s->SetValue(value);
  s->SetTabOrder(tabOrder);
  return s;
}

}  // namespace

// Fills in the form's control pointers and hooks up its handlers between BeginLoading and
// EndLoading. The handlers capture f as a raw pointer, so they may run only while the form is
// alive. An early return added here would skip EndLoading.
void LoadForm1Definition(TForm1* f) {
  f->BeginLoading();
  f->setObjectName(QStringLiteral("Form1"));
  f->SetCaption(QStringLiteral("звуколов ver 1.0"));
  QFont font(QStringLiteral("MS Sans Serif"));
  // In pixels, like the bounds below, so the text keeps its proportion to them whatever the
  // screen's DPI.
  font.setPixelSize(11);
  f->setFont(font);
  // The width matches the right edge of the spin boxes (276 + 49 = 325) and of Button7 (240 + 85 =
  // 325).
  f->SetClientSize(325, 321);
  f->SetAutoSize(true);

  f->Gauge1 = Make<TGauge>(f, "Gauge1", 12, 16, 44, 153);
  f->Gauge1->SetForeColor(QColor(0, 128, 0));
  f->Gauge1->SetProgress(0);

  f->TrackBar1 = Make<TTrackBar>(f, "TrackBar1", 76, 16, 45, 150);
  f->TrackBar1->SetTabOrder(0);
  f->TrackBar1->OnChange = [f](TObject* s) { f->TrackBar1Change(s); };

  f->XPManifest1 = new TXPManifest(f);
  f->XPManifest1->setObjectName(QStringLiteral("XPManifest1"));

  f->SpinEdit1 = MakeSpin(f, "SpinEdit1", 276, 19, 50, 1);
  f->SpinEdit2 = MakeSpin(f, "SpinEdit2", 276, 51, 80, 2);

  f->Timer1 = new TTimer(f);
  f->Timer1->setObjectName(QStringLiteral("Timer1"));
  f->Timer1->SetEnabled(false);
  f->Timer1->SetOnTimer([f](TObject* s) { f->Timer1Timer(s); });

  // One label heads two columns: the run of spaces puts the second word over TrackBar1, so
  // changing the font or the spaces shifts it.
  f->Label1 = MakeLabel(f, "Label1", 4, 0, 103, QStringLiteral("Микрофон      Выход"));
  f->Label2 = MakeLabel(f, "Label2", 132, 27, 103, QStringLiteral("Порог микрофона %"));
  f->Label3 = MakeLabel(f, "Label3", 132, 59, 134, QStringLiteral("Уменьшение громкости %"));
  f->Label4 = MakeLabel(f, "Label4", 132, 91, 93, QStringLiteral("Задержка *100 мс"));

  // Label4 gives the unit as 100 ms, so the starting 20 reads as 2000 ms.
  f->SpinEdit3 = MakeSpin(f, "SpinEdit3", 276, 83, 20, 3);
  // Attached after MakeSpin has set the value, so setting the initial 20 does not call
  // SpinEdit3Change.
  f->SpinEdit3->OnChange = [f](TObject* s) { f->SpinEdit3Change(s); };
  f->SpinEdit4 = MakeSpin(f, "SpinEdit4", 276, 112, 50, 4);

  f->Label5 = MakeLabel(f, "Label5", 134, 115, 85, QStringLiteral("Порог на запись"));

  f->Button1 = Make<TButton>(f, "Button1", 134, 193, 85, 25);
  f->Button1->SetCaption(QStringLiteral("старт"));
  // SpinEdit5 takes place 6, between this button and Button7, although it is created later.
  f->Button1->SetTabOrder(5);
  f->Button1->OnClick = [f](TObject* s) { f->Button1Click(s); };

  f->Label6 = MakeLabel(f, "Label6", 134, 162, 154, QStringLiteral("Зафиксированно превышений"));
  f->Label7 = MakeLabel(f, "Label7", 302, 162, 6, QStringLiteral("0"));

  f->Edit2 = Make<TEdit>(f, "Edit2", 0, 256, 121, 21);
  f->Edit2->SetVisible(false);
  f->Edit2->SetTabStop(false);

  f->Timer3 = new TTimer(f);
  f->Timer3->setObjectName(QStringLiteral("Timer3"));
  // Unlike Timer1, this timer is not disabled here.
  f->Timer3->SetInterval(10000);
  f->Timer3->SetOnTimer([f](TObject* s) { f->Timer3Timer(s); });

  f->Label8 = MakeLabel(f, "Label8", 132, 224, 32, QStringLiteral("Label8"));
  f->Label9 = MakeLabel(f, "Label9", 134, 138, 131, QStringLiteral("размер файла в секундах"));

  f->SpinEdit5 = MakeSpin(f, "SpinEdit5", 276, 134, 10, 6);
  f->SpinEdit5->OnChange = [f](TObject* s) { f->SpinEdit5Change(s); };

  f->Button7 = Make<TButton>(f, "Button7", 240, 193, 85, 25);
  f->Button7->SetCaption(QStringLiteral("стоп"));
  f->Button7->SetTabOrder(7);
  f->Button7->OnClick = [f](TObject* s) { f->Button7Click(s); };

  // The macro must expand to a plain string literal, since QStringLiteral builds its data at
  // compile time.
  f->Label10 = MakeLabel(f, "Label10", 253, 0, 64, QStringLiteral(ZV_AUTHOR_DOMAIN));
  f->Label10->SetLink(true);
  // After the window's own cycle, which ends at Button7, so the link is
  // reached and opened from the keyboard too.
  f->Label10->SetTabOrder(8);
  f->Label10->OnClick = [f](TObject* s) { f->Label10Click(s); };
  f->Label10->OnMouseMove = [f](TObject* s, TShiftState shift, int x, int y) { f->Label10MouseMove(s, shift, x, y); };
  f->Label10->OnMouseLeave = [f](TObject* s) { f->Label10MouseLeave(s); };

  // Names for screen readers: each field by the label beside it, the gauge
  // and the slider by their halves of Label1.
  f->Gauge1->setAccessibleName(QStringLiteral("Микрофон"));
  f->TrackBar1->setAccessibleName(QStringLiteral("Выход"));
  // Field and label numbers differ, so pair them by position. The caption is copied now: a label
  // changed later leaves the spoken name as it was.
  f->SpinEdit1->setAccessibleName(f->Label2->Caption());
  f->SpinEdit2->setAccessibleName(f->Label3->Caption());
  f->SpinEdit3->setAccessibleName(f->Label4->Caption());
  f->SpinEdit4->setAccessibleName(f->Label5->Caption());
  f->SpinEdit5->setAccessibleName(f->Label9->Caption());
  // The count of kept files is read with its caption.
  f->Label6->setBuddy(f->Label7);

  f->OnCreate = [f](TObject* s) { f->FormCreate(s); };
  f->OnClose = [f](TObject* s, TCloseAction& a) { f->FormClose(s, a); };
  f->EndLoading();
}

namespace {
// The constant exists for its initialiser, which registers the loader during static
// initialisation. The cast is unchecked, so the name "TForm1" must only be used with a real
// TForm1.
[[maybe_unused]] const bool kRegistered =
    RegisterFormDefinition("TForm1", [](TForm* form) { LoadForm1Definition(static_cast<TForm1*>(form)); });
}  // namespace
