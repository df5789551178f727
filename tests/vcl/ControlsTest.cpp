// SPDX-License-Identifier: GPL-3.0-or-later
// Track bar, gauge and label.
#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QKeySequence>
#include <QPalette>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/ComCtrls.h"
#include "vcl/Gauges.h"
#include "vcl/Spin.h"
#include "vcl/StdCtrls.h"
#include "vcl/SysUtils.h"

namespace {

using zvtest::WaitUntil;

// ------------------------------------------------------------ track bar

// A track bar that can tell where its groove lies.
class TrackBarProbe : public TTrackBar {
 public:
  using TTrackBar::TTrackBar;
  QPoint GroovePoint(double fraction) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect g = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    return QPoint(g.center().x(), g.top() + int(g.height() * fraction));
  }
};

// Every OnChange with the position it saw, recorded as it runs.
class TrackBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TForm>();
    bar = new TrackBarProbe(form.get());
    bar->SetBounds(0, 0, 45, 150);
    bar->OnChange = [this](TObject* s) {
      EXPECT_EQ(s, bar);
      seen.push_back(bar->Position());
    };
  }
  void ExpectWidgetInStep() {
    EXPECT_EQ(bar->minimum(), bar->Min());
    EXPECT_EQ(bar->maximum(), bar->Max());
    EXPECT_EQ(bar->value(), bar->Position());
  }
  std::unique_ptr<TForm> form;
  TrackBarProbe* bar = nullptr;
  std::vector<int32_t> seen;
};

TEST_F(TrackBarTest, Defaults) {
  EXPECT_EQ(bar->Min(), 0);
  EXPECT_EQ(bar->Max(), 10);
  EXPECT_EQ(bar->Position(), 0);
  EXPECT_EQ(bar->Frequency(), 1);
  EXPECT_EQ(bar->orientation(), Qt::Vertical);
  ExpectWidgetInStep();
}

// Setters from code, applied in order to a fresh bar (0..10 at 0); after
// each the position and the positions OnChange saw during that call.
TEST_F(TrackBarTest, SettersFromCode) {
  enum Prop { Pos, Min, Max, Freq };
  const struct {
    Prop prop;
    int32_t value;
    int32_t min, max, position;
    std::vector<int32_t> events;
  } steps[] = {
      {Pos, 5, 0, 10, 5, {5}},
      {Pos, 5, 0, 10, 5, {}},          // equal: nothing
      {Pos, 20, 0, 10, 10, {10}},      // clamped
      {Pos, 99, 0, 10, 10, {}},        // clamped to where it is
      {Max, 65535, 0, 65535, 10, {}},  // widening moves nothing
      {Min, 70000, 0, 65535, 10, {}},  // above Max: ignored
      {Max, -1, 0, 65535, 10, {}},     // below Min: ignored
      {Freq, 655, 0, 65535, 10, {}},
      {Min, 100, 100, 65535, 100, {100}},  // the position is raised
      {Max, 50, 100, 65535, 100, {}},      // below Min: ignored
      {Pos, -5, 100, 65535, 100, {}},
      {Pos, 60000, 100, 65535, 60000, {60000}},
      {Max, 1000, 100, 1000, 1000, {1000}},  // the position is lowered
      {Min, -2147483647 - 1, INT32_MIN, 1000, 1000, {}},
      {Pos, INT32_MIN, INT32_MIN, 1000, INT32_MIN, {INT32_MIN}},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++n);
    seen.clear();
    switch (s.prop) {
      case Pos: bar->SetPosition(s.value); break;
      case Min: bar->SetMin(s.value); break;
      case Max: bar->SetMax(s.value); break;
      case Freq: bar->SetFrequency(s.value); break;
    }
    // The events ran inside the setter: no event loop has run since.
    EXPECT_EQ(seen, s.events);
    EXPECT_EQ(bar->Min(), s.min);
    EXPECT_EQ(bar->Max(), s.max);
    EXPECT_EQ(bar->Position(), s.position);
    ExpectWidgetInStep();
  }
  EXPECT_EQ(bar->Frequency(), 655);
}

TEST_F(TrackBarTest, ErrorInOnChangeFromCodeRaisesToTheCaller) {
  bar->OnChange = [](TObject*) { throw Exception("write failed"); };
  EXPECT_THROW(bar->SetPosition(3), Exception);
  EXPECT_EQ(bar->Position(), 3);
}

// User scrolls fire OnChange every time, also when the position stays.
TEST_F(TrackBarTest, UserScrolls) {
  ASSERT_TRUE(ShowActive(form.get()));
  bar->setFocus();
  bar->SetPosition(9);
  seen.clear();
  QTest::keyClick(bar, Qt::Key_Down);  // the thumb goes down: towards Max
  QTest::keyClick(bar, Qt::Key_Down);  // at Max already
  QTest::keyClick(bar, Qt::Key_Up);
  QTest::keyClick(bar, Qt::Key_PageUp);
  QTest::keyClick(bar, Qt::Key_Home);
  bar->triggerAction(QAbstractSlider::SliderSingleStepSub);  // at Min already
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 10, 9, 8, 0, 0}));
  EXPECT_EQ(bar->Position(), 0);

  // A drag: each move, then the release once more.
  seen.clear();
  bar->setSliderDown(true);
  bar->setSliderPosition(3);
  bar->setSliderPosition(4);
  bar->setSliderDown(false);
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 4, 4}));
  EXPECT_EQ(bar->Position(), 4);
  ExpectWidgetInStep();
}

// The keys step by a share of the range: 1 % with the arrows, 10 % with
// PageUp and PageDown (at least 1), clamped at the ends. Up, Right and
// PageUp go towards the top (the minimum); the mouse keeps its own steps.
TEST_F(TrackBarTest, KeysStepByAShareOfTheRange) {
  ASSERT_TRUE(ShowActive(form.get()));
  bar->setFocus();
  const struct {
    int32_t min, max, from;
    Qt::Key key;
    int32_t to;
  } cases[] = {
      {0, 65535, 32768, Qt::Key_Up, 32113},       {0, 65535, 32768, Qt::Key_Down, 33423},
      {0, 65535, 32768, Qt::Key_Right, 32113},    {0, 65535, 32768, Qt::Key_Left, 33423},
      {0, 65535, 32768, Qt::Key_PageUp, 26214},   {0, 65535, 32768, Qt::Key_PageDown, 39322},
      {0, 65535, 300, Qt::Key_Up, 0},             {0, 65535, 65000, Qt::Key_PageDown, 65535},
      {0, 65535, 32768, Qt::Key_Home, 0},         {0, 65535, 32768, Qt::Key_End, 65535},
      {0, 1000, 500, Qt::Key_Up, 490},            {0, 1000, 500, Qt::Key_PageDown, 600},
      {-50, 50, 0, Qt::Key_Down, 1},              {-50, 50, 0, Qt::Key_PageUp, -10},
      {0, 10, 5, Qt::Key_Up, 4},                  {0, 10, 5, Qt::Key_PageDown, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " from " << c.from << " key " << c.key);
    bar->SetMin(INT32_MIN);
    bar->SetMax(c.max);
    bar->SetMin(c.min);
    bar->SetPosition(c.from);
    seen.clear();
    QTest::keyClick(bar, c.key);
    EXPECT_EQ(seen, std::vector<int32_t>{c.to});
    ExpectWidgetInStep();
  }

  // Five Up presses from the middle of a volume's range: 5 %.
  bar->SetMin(0);
  bar->SetMax(65535);
  bar->SetPosition(32765);
  for (int i = 0; i < 5; ++i) QTest::keyClick(bar, Qt::Key_Up);
  EXPECT_EQ(bar->Position(), 32765 - 5 * 655);

  // The mouse: a click on the groove pages by 2, and a wheel notch moves
  // by three single steps of 1, at most a page, as before.
  bar->SetPosition(32768);
  seen.clear();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->GroovePoint(0.02));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 32766);
  seen.clear();
  const QPointF at(bar->width() / 2.0, bar->height() / 2.0);
  QWheelEvent wheel(at, bar->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(bar, &wheel);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::abs(seen.back() - 32766), 2);
}

TEST_F(TrackBarTest, MinimumIsAtTheTop) {
  ASSERT_TRUE(ShowActive(form.get()));
  // Clicking near the top of the groove pages towards Min, near the bottom towards Max.
  bar->SetPosition(5);
  seen.clear();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->GroovePoint(0.1));
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->GroovePoint(0.9));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[0], 5);
  EXPECT_GT(seen[1], seen[0]);
}

TEST_F(TrackBarTest, ErrorInAUserScrollIsReported) {
  BoxAnswerer boxes;
  bar->OnChange = [](TObject*) { throw Exception("Ошибка установки громкости"); };
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, QString::fromUtf8("Ошибка установки громкости."));
  EXPECT_EQ(bar->Position(), 1) << "the slider stays where the user put it";
}

// ------------------------------------------------------------ gauge

class GaugeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TForm>();
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    form->setFont(f);
    gauge = new TGauge(form.get());
    gauge->SetBounds(0, 0, 44, 153);
    form->SetClientSize(44, 153);
  }
  std::unique_ptr<TForm> form;
  TGauge* gauge = nullptr;
};

const QRgb kBlack = qRgb(0, 0, 0), kWhite = qRgb(255, 255, 255), kGreen = qRgb(0, 128, 0),
           kMagenta = qRgb(255, 127, 255);

TEST_F(GaugeTest, Pixels) {
  const struct {
    int progress;
    int barRows;  // 151 inner rows * progress / 100, truncated
  } cases[] = {{0, 0}, {57, 86}, {100, 151}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    gauge->SetProgress(c.progress);
    const QImage img = gauge->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(img.size(), QSize(44, 153));
    int inverted = 0, left = 44, right = -1, top = 153, bottom = -1;
    for (int y = 0; y < 153; ++y) {
      for (int x = 0; x < 44; ++x) {
        const QRgb p = img.pixel(x, y) & 0xFFFFFF;
        const bool frame = x == 0 || y == 0 || x == 43 || y == 152;
        if (frame) {
          ASSERT_EQ(p, kBlack & 0xFFFFFF) << x << "," << y;
          continue;
        }
        const bool onBar = y >= 152 - c.barRows;
        const QRgb plain = onBar ? kGreen : kWhite, flipped = onBar ? kMagenta : kBlack;
        ASSERT_TRUE(p == (plain & 0xFFFFFF) || p == (flipped & 0xFFFFFF))
            << x << "," << y << " " << std::hex << p;
        if (p == (flipped & 0xFFFFFF)) {
          ++inverted;
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
      }
    }
    // The text is there and centred on the control.
    ASSERT_GT(inverted, 10);
    EXPECT_NEAR((left + right) / 2.0, 21.5, 2.0);
    EXPECT_NEAR((top + bottom) / 2.0, 76.0, 2.0);
    EXPECT_LT(right - left, 30);
  }
}

TEST_F(GaugeTest, TextIsClippedToTheInnerArea) {
  gauge->SetBounds(0, 0, 14, 153);  // narrower than "100%"
  gauge->SetProgress(100);
  const QImage img = gauge->grab().toImage().convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    EXPECT_EQ(img.pixel(0, y) & 0xFFFFFF, 0u);
    EXPECT_EQ(img.pixel(13, y) & 0xFFFFFF, 0u);
  }
}

TEST_F(GaugeTest, ClampsAndRedrawsAtOnceOnlyOnChange) {
  ASSERT_TRUE(ShowActive(form.get()));
  ASSERT_TRUE(WaitUntil([&] { return gauge->PaintCount() > 0; }));
  const struct {
    int set, shown;
    bool redraw;
  } cases[] = {{57, 57, true}, {57, 57, false}, {150, 100, true}, {100, 100, false},
               {-5, 0, true},  {0, 0, false},   {101, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    QCoreApplication::processEvents();
    const int before = gauge->PaintCount();
    gauge->SetProgress(c.set);
    EXPECT_EQ(gauge->Progress(), c.shown);
    if (c.redraw) {
      // Drawn inside the setter: no event loop has run since.
      EXPECT_EQ(gauge->PaintCount(), before + 1);
    } else {
      QTest::qWait(50);  // room for a wrong repaint to arrive
      EXPECT_EQ(gauge->PaintCount(), before);
    }
  }
}

// ------------------------------------------------------------ button

// Two buttons, a spin field and a track bar; keys pressed with one of them
// focused. Return and the keypad's Enter press the focused button and only
// it, as Space does; nowhere else do they press anything.
TEST(Button, KeysThatPressIt) {
  TForm form;
  form.SetClientSize(300, 200);
  auto* start = new TButton(&form);
  start->SetBounds(10, 10, 85, 25);
  start->SetCaption(QString::fromUtf8("старт"));
  auto* stop = new TButton(&form);
  stop->SetBounds(110, 10, 85, 25);
  stop->SetCaption(QString::fromUtf8("стоп"));
  auto* field = new TSpinEdit(&form);
  field->SetBounds(10, 50, 49, 22);
  field->SetValue(50);
  auto* bar = new TTrackBar(&form);
  bar->SetBounds(200, 10, 45, 150);
  std::vector<std::string> clicks;
  start->OnClick = [&](TObject* s) {
    EXPECT_EQ(s, start);
    clicks.push_back("start");
  };
  stop->OnClick = [&](TObject*) { clicks.push_back("stop"); };
  ASSERT_TRUE(ShowActive(&form));

  enum Target { Start, Stop, Field, Bar };
  const struct {
    Target focus;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::vector<std::string> clicks;
  } cases[] = {
      {Start, Qt::Key_Return, Qt::NoModifier, {"start"}},
      {Stop, Qt::Key_Return, Qt::NoModifier, {"stop"}},
      {Start, Qt::Key_Enter, Qt::KeypadModifier, {"start"}},
      {Stop, Qt::Key_Enter, Qt::KeypadModifier, {"stop"}},
      {Start, Qt::Key_Space, Qt::NoModifier, {"start"}},
      {Start, Qt::Key_Return, Qt::ShiftModifier, {}},
      {Stop, Qt::Key_Enter, Qt::KeypadModifier | Qt::ControlModifier, {}},
      {Start, Qt::Key_Return, Qt::AltModifier, {}},
      {Start, Qt::Key_A, Qt::NoModifier, {}},
      {Field, Qt::Key_Return, Qt::NoModifier, {}},
      {Field, Qt::Key_Enter, Qt::KeypadModifier, {}},
      {Bar, Qt::Key_Return, Qt::NoModifier, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.focus)) + " " + QKeySequence(c.key | c.modifiers).toString().toStdString());
    QWidget* target = c.focus == Start  ? static_cast<QWidget*>(start)
                      : c.focus == Stop ? static_cast<QWidget*>(stop)
                      : c.focus == Field ? static_cast<QWidget*>(field->Editor())
                                         : static_cast<QWidget*>(bar);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitUntil([&] { return target->hasFocus(); }));
    clicks.clear();
    QTest::keyClick(target, c.key, c.modifiers);
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_TRUE(target->hasFocus()) << "the press keeps the focus where it was";
  }
  EXPECT_EQ(field->Text(), "50");
  EXPECT_FALSE(start->isDefault());
  EXPECT_FALSE(stop->isDefault());
}

// ------------------------------------------------------------ label

TEST(Label, SizesItselfToItsCaption) {
  TForm form;
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setPixelSize(11);
  form.setFont(f);
  auto* label = new TLabel(&form);
  label->SetBounds(4, 0, 103, 13);
  label->SetCaption("0");
  const int narrow = label->Width();
  label->SetCaption("12345");
  EXPECT_GT(label->Width(), narrow);
  EXPECT_EQ(label->size(), label->sizeHint());
  EXPECT_EQ(label->pos(), QPoint(4, 0));
  EXPECT_EQ(QFontInfo(label->font()).family(), "Liberation Sans");
  EXPECT_EQ(label->Height(), 13);
  label->SetBounds(10, 20, 500, 500);
  EXPECT_EQ(label->geometry(), QRect(QPoint(10, 20), label->sizeHint()));
}

TEST(Label, MouseEvents) {
  TForm form;
  form.SetClientSize(200, 100);
  auto* label = new TLabel(&form);
  label->SetBounds(10, 10, 0, 0);
  label->SetCaption("zvukolov.example.org");
  std::vector<std::string> events;
  label->OnClick = [&](TObject* s) {
    EXPECT_EQ(s, label);
    events.push_back("click");
  };
  label->OnMouseMove = [&](TObject*, TShiftState shift, int x, int y) {
    events.push_back("move " + std::to_string(x) + "," + std::to_string(y) +
                     (shift & Qt::ShiftModifier ? " shift" : ""));
  };
  label->OnMouseLeave = [&](TObject*) { events.push_back("leave"); };
  ASSERT_TRUE(ShowActive(&form));
  QTest::mouseMove(label, QPoint(3, 4));
  // On a real X server the move arrives later, through the server.
  ASSERT_TRUE(WaitUntil([&] { return std::count(events.begin(), events.end(), "move 3,4") > 0; }));
  QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(label, Qt::RightButton, {}, QPoint(5, 5));
  QTest::mousePress(label, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() + 20, 5));  // released outside
  QTest::mouseMove(&form, QPoint(150, 80));
  ASSERT_TRUE(WaitUntil([&] { return !events.empty() && events.back() == "leave"; }));
  EXPECT_EQ(std::count(events.begin(), events.end(), "click"), 1);
  EXPECT_EQ(label->cursor().shape(), Qt::ArrowCursor);
  EXPECT_FALSE(label->font().underline());
  label->SetFontColor(QColor(0, 0, 255));
  EXPECT_EQ(label->FontColor(), QColor(0, 0, 255));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

}  // namespace
