// SPDX-License-Identifier: GPL-3.0-or-later
// What the framework's controls tell a screen reader: roles, values, and
// which parts are listed.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QStringList>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "VclTestSupport.h"
#include "vcl/ComCtrls.h"
#include "vcl/Gauges.h"
#include "vcl/Spin.h"
#include "vcl/StdCtrls.h"

namespace {

QAccessibleInterface* Of(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

// NaN when the control has no value to tell.
double ValueOf(QObject* o) {
  QAccessibleValueInterface* v = Of(o)->valueInterface();
  return v ? v->currentValue().toDouble() : std::nan("");
}

// The slider's value is how high the thumb stands: the top is the
// minimum, so full volume (position 0 of 0..65535) reads 100.
TEST(AccessibleTest, TrackBarReadsPercentFromTheBottom) {
  struct Case {
    int32_t min, max, position;
    double percent;
  } cases[] = {
      {0, 65535, 0, 100},     {0, 65535, 65535, 0},  {0, 65535, 13107, 80},
      {0, 65535, 32767, 50},  {0, 65535, 65534, 0},  {0, 10, 3, 70},
      {-10, 10, 0, 50},       {5, 5, 5, 0},
  };
  TForm form;
  auto* bar = new TTrackBar(&form);
  bar->setAccessibleName(QStringLiteral("Выход"));
  for (const Case& c : cases) {
    bar->SetMin(INT32_MIN / 2);  // any order of bounds reaches the case
    bar->SetMax(c.max);
    bar->SetMin(c.min);
    bar->SetPosition(c.position);
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " at " << c.position);
    EXPECT_EQ(Of(bar)->role(), QAccessible::Slider);
    EXPECT_EQ(Of(bar)->text(QAccessible::Name), QStringLiteral("Выход"));
    EXPECT_EQ(ValueOf(bar), c.percent);
    EXPECT_EQ(Of(bar)->text(QAccessible::Value), QString::number(c.percent) + '%');
  }
}

// A spin field is one spin button whose value is the reading (text that
// does not convert reads the minimum); its editor and arrows are not listed.
TEST(AccessibleTest, SpinFieldIsOneSpinButton) {
  TForm form;
  auto* spin = new TSpinEdit(&form);
  spin->setAccessibleName(QStringLiteral("Порог микрофона %"));
  QAccessibleInterface* a = Of(spin);
  EXPECT_EQ(a->role(), QAccessible::SpinBox);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Порог микрофона %"));
  EXPECT_EQ(a->childCount(), 0);
  for (const auto& [text, value] : {std::pair{"50", 50}, {"150", 150}, {"12a", 0}, {"", 0}, {"-3", -3}}) {
    spin->SetText(QString::fromLatin1(text));
    EXPECT_EQ(ValueOf(spin), value) << text;
    EXPECT_EQ(a->text(QAccessible::Value), QString::fromLatin1(text));
  }
}

TEST(AccessibleTest, GaugeReadsTheShownPercentage) {
  TForm form;
  auto* gauge = new TGauge(&form);
  gauge->setAccessibleName(QStringLiteral("Микрофон"));
  EXPECT_EQ(Of(gauge)->role(), QAccessible::ProgressBar);
  EXPECT_EQ(Of(gauge)->text(QAccessible::Name), QStringLiteral("Микрофон"));
  for (const auto& [set, shown] : {std::pair{37, 37}, {0, 0}, {100, 100}, {140, 100}, {-5, 0}}) {
    gauge->SetProgress(set);
    EXPECT_EQ(ValueOf(gauge), shown) << set;
  }
}

// A label made a link is told as a link named by its caption, whose one
// action "activate" clicks it from the event loop; also when a screen
// reader asked for the label before it became a link. Plain labels stay
// static text without that action.
TEST(AccessibleTest, LinkLabelActivates) {
  TForm form;
  auto* label = new TLabel(&form);
  auto* plain = new TLabel(&form);
  label->SetCaption(QStringLiteral("zvukolov.org"));
  plain->SetCaption(QStringLiteral("0"));
  int clicks = 0;
  label->OnClick = [&](TObject* s) {
    EXPECT_EQ(s, label);
    ++clicks;
  };
  EXPECT_EQ(Of(label)->role(), QAccessible::StaticText);
  label->SetLink(true);
  QAccessibleInterface* a = Of(label);
  EXPECT_EQ(a->role(), QAccessible::Link);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("zvukolov.org"));
  EXPECT_TRUE(a->state().linked);
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{QStringLiteral("activate")});
  a->actionInterface()->doAction(QStringLiteral("activate"));
  EXPECT_EQ(clicks, 0) << "runs from the event loop, not inside the screen reader's call";
  QCoreApplication::processEvents();
  EXPECT_EQ(clicks, 1);

  EXPECT_EQ(Of(plain)->role(), QAccessible::StaticText);
  EXPECT_EQ(Of(plain)->text(QAccessible::Name), QStringLiteral("0"));
  QAccessibleActionInterface* none = Of(plain)->actionInterface();
  EXPECT_TRUE(!none || !none->actionNames().contains(QStringLiteral("activate")));
}

// A form lists the controls shown, not a hidden one.
TEST(AccessibleTest, FormListsOnlyControlsShown) {
  TForm form;
  auto* shown = new TButton(&form);
  auto* hidden = new TEdit(&form);
  hidden->SetVisible(false);
  QAccessibleInterface* a = Of(&form);
  EXPECT_EQ(a->role(), QAccessible::Window);
  ASSERT_EQ(a->childCount(), 1);
  EXPECT_EQ(a->child(0)->object(), shown);
  EXPECT_EQ(a->indexOfChild(Of(shown)), 0);
  EXPECT_EQ(a->indexOfChild(Of(hidden)), -1);
}

}  // namespace
