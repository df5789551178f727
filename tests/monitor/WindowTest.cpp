// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as defined: texts, places after automatic sizing, the
// keyboard order, the hidden field, the author link and the icon.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QPalette>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "FakeMmsystem.h"
#include "MonitorTestSupport.h"

using namespace zvtest;

namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    boxes = std::make_unique<BoxCatcher>();
    form = StartForm();
    form->show();
    Pump();
  }
  void TearDown() override {
    CloseForm(form.get());
    EXPECT_TRUE(boxes->texts.isEmpty()) << "unexpected box: " << boxes->texts.join(" | ").toStdString();
    boxes.reset();
  }
  std::unique_ptr<BoxCatcher> boxes;
  std::unique_ptr<TForm1> form;
};

// Stands in for the desktop's web browser: records what the program asks
// it to open.
class Browser : public QObject {
  Q_OBJECT
 public:
  Browser() {
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
  }
  ~Browser() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  }
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

}  // namespace

TEST_F(Window, CaptionTextsAndClientArea) {
  EXPECT_EQ(form->Caption(), "звуколов ver 1.0");
  EXPECT_EQ(form->ClientWidth(), 321);
  EXPECT_EQ(form->ClientHeight(), 237);
  EXPECT_EQ(form->font().family(), "MS Sans Serif");
  EXPECT_EQ(form->font().pixelSize(), 11);
  EXPECT_EQ(QFontInfo(form->font()).family(), "Liberation Sans") << "the metric-compatible substitute";
  EXPECT_EQ(form->Label8->Caption(), "режим ожидания");
  EXPECT_EQ(form->Label7->Caption(), "0");
  EXPECT_EQ(form->Label1->Caption(), "Микрофон      Выход");
  EXPECT_EQ(form->Button1->Caption(), "старт");
  EXPECT_EQ(form->Button7->Caption(), "стоп");
  EXPECT_EQ(form->Label10->Caption(), QStringLiteral(ZV_AUTHOR_DOMAIN_FOR_TESTS));
  const std::vector<std::pair<TSpinEdit*, QString>> values = {{form->SpinEdit1, "50"}, {form->SpinEdit2, "80"},
                                                              {form->SpinEdit3, "20"}, {form->SpinEdit4, "50"},
                                                              {form->SpinEdit5, "10"}};
  for (auto& [spin, text] : values) EXPECT_EQ(spin->Text(), text) << spin->objectName().toStdString();
}

// Every visible control sits 4 pixels left of its defined place; no two
// texts or controls overlap.
TEST_F(Window, PlacesAfterSizing) {
  struct Place {
    QWidget* w;
    int left, top, width, height;
  };
  const std::vector<Place> places = {
      {form->Gauge1, 12, 16, 44, 153},     {form->TrackBar1, 76, 16, 45, 150}, {form->SpinEdit1, 276, 19, 49, 22},
      {form->SpinEdit2, 276, 51, 49, 22},  {form->SpinEdit3, 276, 83, 49, 22}, {form->SpinEdit4, 276, 112, 49, 22},
      {form->SpinEdit5, 276, 134, 49, 22}, {form->Button1, 134, 193, 85, 25},  {form->Button7, 240, 193, 85, 25},
  };
  for (const Place& p : places)
    EXPECT_EQ(p.w->geometry(), QRect(p.left - 4, p.top, p.width, p.height)) << p.w->objectName().toStdString();
  const std::vector<std::pair<TLabel*, QPoint>> labels = {
      {form->Label1, {4, 0}},     {form->Label2, {132, 27}},  {form->Label3, {132, 59}}, {form->Label4, {132, 91}},
      {form->Label5, {134, 115}}, {form->Label9, {134, 138}}, {form->Label6, {134, 162}}, {form->Label7, {302, 162}},
      {form->Label8, {132, 224}}, {form->Label10, {253, 0}}};
  std::vector<QWidget*> all;
  for (auto& [label, at] : labels) {
    EXPECT_EQ(label->pos(), at - QPoint(4, 0)) << label->objectName().toStdString();
    EXPECT_EQ(label->height(), 13) << label->objectName().toStdString();
    all.push_back(label);
  }
  for (const Place& p : places) all.push_back(p.w);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(QRect(0, 0, 321, 237).contains(all[i]->geometry())) << all[i]->objectName().toStdString();
    for (size_t j = i + 1; j < all.size(); ++j)
      EXPECT_FALSE(all[i]->geometry().intersects(all[j]->geometry()))
          << all[i]->objectName().toStdString() << " overlaps " << all[j]->objectName().toStdString();
  }
  EXPECT_FALSE(form->Edit2->isVisible());
  EXPECT_EQ(form->Edit2->focusPolicy(), Qt::NoFocus);
}

TEST_F(Window, LongCountWidensTheWindow) {
  form->Label7->SetCaption("1234567890");
  Pump();
  EXPECT_EQ(form->ClientWidth(), form->Label7->geometry().right() + 1);
  EXPECT_GT(form->ClientWidth(), 321);
  form->Label7->SetCaption("1");
  Pump();
  EXPECT_EQ(form->ClientWidth(), 321);
}

TEST_F(Window, TabCycle) {
  form->activateWindow();
  form->TrackBar1->setFocus();
  Pump();
  // The window's own order, then the author link, and round again.
  const std::vector<QWidget*> order = {form->TrackBar1, form->SpinEdit1, form->SpinEdit2, form->SpinEdit3,
                                       form->SpinEdit4, form->Button1,   form->SpinEdit5, form->Button7,
                                       form->Label10,   form->TrackBar1};
  for (size_t i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    Pump();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus == order[i] || order[i]->isAncestorOf(focus))
        << "step " << i << ": expected " << order[i]->objectName().toStdString() << ", got "
        << focus->objectName().toStdString();
  }
}

// Reached with Tab, the author link opens its address with Enter, the
// keypad's Enter or Space, once per press; a key with Shift, Ctrl or Alt,
// or another key, opens nothing. A click still opens it.
TEST_F(Window, AuthorLinkFromTheKeyboard) {
  Browser browser;
  const QUrl address(QStringLiteral(ZV_AUTHOR_URL_FOR_TESTS));
  form->activateWindow();
  form->Button7->setFocus(Qt::TabFocusReason);
  Pump();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  Pump();
  ASSERT_EQ(QApplication::focusWidget(), form->Label10);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(form->Label10)->state().focusable);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(form->Label10)->state().focused);

  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool opens;
  };
  const std::vector<Press> presses = {
      {Qt::Key_Return, Qt::NoModifier, true},      {Qt::Key_Enter, Qt::KeypadModifier, true},
      {Qt::Key_Space, Qt::NoModifier, true},       {Qt::Key_Return, Qt::ShiftModifier, false},
      {Qt::Key_Space, Qt::ControlModifier, false}, {Qt::Key_Return, Qt::AltModifier, false},
      {Qt::Key_A, Qt::NoModifier, false},          {Qt::Key_Escape, Qt::NoModifier, false},
  };
  for (const Press& p : presses) {
    browser.opened.clear();
    QTest::keyClick(form->Label10, p.key, p.modifiers);
    Pump();
    const QString what = QKeySequence(static_cast<int>(p.modifiers) | p.key).toString();
    if (p.opens) {
      EXPECT_EQ(browser.opened, QList<QUrl>{address}) << what.toStdString();
    } else {
      EXPECT_TRUE(browser.opened.isEmpty()) << what.toStdString();
    }
    EXPECT_EQ(QApplication::focusWidget(), form->Label10) << what.toStdString();
  }

  browser.opened.clear();
  QTest::mouseClick(form->Label10, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
  Pump();
  EXPECT_EQ(browser.opened, QList<QUrl>{address}) << "a click";
}

// The window's icon is the picture at every usual size, from 16 to 256
// pixels, each drawn at its own size (none scaled from another): no SVG
// reader is needed for a sharp icon in a dock or a switcher.
TEST_F(Window, IconAtEverySize) {
  const QIcon icon = form->windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
    EXPECT_TRUE(sizes.contains(QSize(n, n))) << n << " px missing";
    const QImage image(QStringLiteral(":/icons/%1x%1/zvukolov.png").arg(n));
    EXPECT_EQ(image.size(), QSize(n, n)) << n << " px";
    EXPECT_EQ(icon.pixmap(QSize(n, n)).size(), QSize(n, n)) << n << " px";
  }
  EXPECT_EQ(icon.actualSize(QSize(512, 512)), QSize(256, 256)) << "the largest picture offered";
  EXPECT_EQ(form->windowHandle()->icon().actualSize(QSize(512, 512)), QSize(256, 256))
      << "the icon the window system is given";
}

// The link keeps the window's text colour until the mouse first moves over
// it, is blue under the mouse and black after it leaves.
TEST_F(Window, AuthorLink) {
  const QColor initial = form->Label10->FontColor();
  EXPECT_EQ(initial, form->palette().color(QPalette::WindowText));
  EXPECT_LE(form->Label10->geometry().right() + 1, 321) << "fits beside the spin fields' column";
  QTest::mouseMove(form->Label10, QPoint(3, 3));
  form->Label10MouseMove(form->Label10, Qt::NoModifier, 3, 3);
  EXPECT_EQ(form->Label10->FontColor(), QColor(0, 0, 255));
  form->Label10MouseLeave(form->Label10);
  EXPECT_EQ(form->Label10->FontColor(), QColor(0, 0, 0));
  EXPECT_FALSE(form->Label10->font().underline());
  EXPECT_EQ(form->Label10->cursor().shape(), Qt::ArrowCursor);
}

// For a screen reader the author link is a link that can be activated, the
// count of kept files is labelled by its caption, and the other texts stay
// static text.
TEST_F(Window, LinkAndCountForScreenReaders) {
  QAccessibleInterface* link = QAccessible::queryAccessibleInterface(form->Label10);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->role(), QAccessible::Link);
  EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral(ZV_AUTHOR_DOMAIN_FOR_TESTS));
  ASSERT_NE(link->actionInterface(), nullptr);
  EXPECT_TRUE(link->actionInterface()->actionNames().contains(QStringLiteral("activate")));

  QAccessibleInterface* count = QAccessible::queryAccessibleInterface(form->Label7);
  QAccessibleInterface* caption = QAccessible::queryAccessibleInterface(form->Label6);
  EXPECT_EQ(count->role(), QAccessible::StaticText);
  EXPECT_EQ(caption->role(), QAccessible::StaticText);
  bool labelled = false;
  for (const auto& [other, relation] : count->relations(QAccessible::Label))
    labelled = labelled || other->object() == form->Label6;
  EXPECT_TRUE(labelled) << "Label7 is not labelled by Label6";
}

#include "WindowTest.moc"
