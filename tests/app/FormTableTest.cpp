// SPDX-License-Identifier: MIT
// The window as laid out: controls, texts, geometry, tab order, focus, initial contents, the
// status bar and what happens on resize.
#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSizeGrip>
#include <QStyle>
#include <QTest>
#include <QTextCursor>

#include <iostream>

#include "AppIcon.h"
#include "AppTestSupport.h"
#include "InProcessGatewayHost.h"
#include "MemoText.h"
#include "SinglePanelStatusBar.h"

namespace apptest {
namespace {

// Compares the live form with a table of expected controls, then drives it with the keyboard,
// status texts and new window sizes. The table holds unscaled design numbers, and most geometry
// checks pass them through the FormScale that the form itself reports. The FormTest fixture
// supplies the form, and FormResize adds a window size to it so that three checks repeat for sizes
// too small to show every control as well as for larger ones. Tests that change the size or the
// status text wait before they read geometry, because layout can follow later through the event
// loop.
struct ControlRow {
  const char* name;
  const char* className;
  // Left and top are measured from the window's client corner. Width and height are not compared
  // for labels, whose size comes from their text.
  int left, top, width, height;
  const char* text;  // nullptr: no text
};

// The form description, in creation order.
const ControlRow kControls[] = {
    {"Bevel1", "QFrame", 8, 48, 306, 2, nullptr},
    {"Bevel2", "QFrame", 8, 208, 306, 2, nullptr},
    {"Label1", "QLabel", 8, 24, 145, 13, "Start by clicking on this button:"},
    {"Bevel3", "QFrame", 8, 384, 306, 2, nullptr},
    {"Label2", "QLabel", 8, 56, 135, 13, "Compose and send an SMS:"},
    {"Label3", "QLabel", 8, 216, 168, 13, "Read the incoming SMS messages:"},
    {"Label4", "QLabel", 8, 400, 75, 13, "Stop the server:"},
    {"Button1", "QPushButton", 208, 16, 107, 25, "Start Telvra SMS"},
    {"Button2", "QPushButton", 208, 80, 107, 25, "Send Message"},
    {"Memo1", "QPlainTextEdit", 8, 112, 185, 89, "Memo1\r\n"},
    {"Button3", "QPushButton", 208, 400, 107, 25, "Stop Telvra SMS"},
    {"Edit1", "QLineEdit", 8, 80, 185, 21, "+15550100123"},
    {"Memo2", "QPlainTextEdit", 8, 240, 305, 129, "Memo2\r\n"},
};

// A memo is read through memoText, so its breaks come back as CR LF and can be compared with
// "Memo1\r\n" in the table. A plain frame matches none of the casts and yields a null string.
QString textOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) return app::memoText(*memo);
  return {};
}

using FormTable = FormTest;

// Row i is paired with child i, which works because Qt lists children in the order they were added
// to their parent. Calling raise() or lower() on a control would change that order. The search
// stays at direct children, since the memos have viewports and scroll bars of their own that would
// otherwise be counted.
TEST_F(FormTable, EveryControlHasItsKindTextAndPlaceInCreationOrder) {
  QWidget* client = form->scrollArea()->widget();
  QList<QWidget*> created = client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // Stops the test on a mismatch, because the loop below indexes the found list by table row and
  // would run past the end of a shorter one.
  ASSERT_EQ(created.size(), static_cast<qsizetype>(std::size(kControls)));
  const app::FormScale& scale = form->formScale();
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const ControlRow& row = kControls[i];
    SCOPED_TRACE(row.name);
    QWidget* w = created[static_cast<qsizetype>(i)];
    EXPECT_EQ(w->objectName(), QString::fromLatin1(row.name));
    EXPECT_STREQ(w->metaObject()->className(), row.className);
    // Mapped to the form rather than taken from geometry(), so any offset of the scroll area
    // inside the window counts too. With a layout of 16/13, Button1 at 208, 16 is expected at 256,
    // 20.
    const QPoint inClient = w->mapTo(form.get(), QPoint(0, 0));
    EXPECT_EQ(inClient, QPoint(scale.apply(row.left), scale.apply(row.top)));
    if (qobject_cast<QLabel*>(w)) {
      // Labels size themselves to their text in whatever font stands in for "MS Sans Serif".
      EXPECT_EQ(w->size(), w->sizeHint());
    } else {
      // Position and size are rounded separately, so a right edge can differ by a pixel from the
      // scaled sum. At 16/13 a bevel has left 8 -> 10 and width 306 -> 377, which ends at 387,
      // while 314 scaled at once gives 386.
      EXPECT_EQ(w->size(), QSize(scale.apply(row.width), scale.apply(row.height)));
    }
    if (row.text) {
      EXPECT_EQ(textOf(w), QString::fromUtf8(row.text));
    }
    // isVisible() tells that the widget and its parents are shown. A control scrolled out of the
    // viewport would still pass.
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isEnabled());
  }
}

TEST_F(FormTable, LayoutFollowsTheResolutionRuleForThisScreen) {
  // The screen's resolution reaches the form, and Qt scales nothing a second time.
  const int screenDpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
  // An unset or non-numeric QT_FONT_DPI reads as 0, and 96 is expected then.
  EXPECT_EQ(form->logicalDpiY(), screenDpi > 0 ? screenDpi : 96);
  EXPECT_EQ(form->devicePixelRatio(), 1.0);
  QFont design(QStringLiteral("MS Sans Serif"));
  // Works the rule out a second time from a font of its own, so the form is not compared with
  // itself. The rule asks for the height at one pixel size: at 120 dpi that is 14, and a measured
  // height of 16 would give a layout of 16/13.
  const app::FormScale expected = app::formScaleFor(form->logicalDpiY(), [&design](int pixels) {
    design.setPixelSize(pixels);
    return QFontMetrics(design).height();
  });
  const app::FormScale& actual = form->formScale();
  EXPECT_EQ(actual.fontPixels, expected.fontPixels);
  EXPECT_EQ(actual.numerator, expected.numerator);
  EXPECT_EQ(actual.denominator, expected.denominator);
  // pixelSize() is -1 for a font set in points, so this also requires that the form's font was
  // given in pixels.
  EXPECT_EQ(form->font().pixelSize(), expected.fontPixels);
  // The bar keeps its place's height unless its font needs more (see StatusTextShowsAsAWhole...).
  EXPECT_GE(form->StatusBar1->height(), expected.apply(19));
  // The window's own size is never scaled.
  EXPECT_EQ(form->size(), QSize(331, 466));
  std::cout << "[ screen    ] " << form->logicalDpiY() << " dpi: font " << actual.fontPixels << " px, layout x"
            << actual.numerator << "/" << actual.denominator << "\n";
}

// Siblings share their parent's coordinates, so their rectangles compare directly, and starting j
// after i takes each pair once. Labels grow with the font, which makes this a check on wide fonts
// too: unscaled, Label1 starts at 8 and Button1 at 208 on the same rows, leaving the label 200 px.
TEST_F(FormTable, NoTwoControlsOverlap) {
  QList<QWidget*> controls = form->scrollArea()->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (qsizetype i = 0; i < controls.size(); ++i)
    for (qsizetype j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
          << controls[i]->objectName().toStdString() << " overlaps " << controls[j]->objectName().toStdString();
}

TEST_F(FormTable, FieldsReferToTheFormsOwnControls) {
  const std::pair<QWidget*, const char*> fields[] = {
      {form->Button1, "Button1"}, {form->Button2, "Button2"},       {form->Memo1, "Memo1"},   {form->Bevel1, "Bevel1"},
      {form->Bevel2, "Bevel2"},   {form->Button3, "Button3"},       {form->Edit1, "Edit1"},   {form->Label1, "Label1"},
      {form->Memo2, "Memo2"},     {form->Bevel3, "Bevel3"},         {form->Label2, "Label2"}, {form->Label3, "Label3"},
      {form->Label4, "Label4"},   {form->StatusBar1, "StatusBar1"},
  };
  for (const auto& [widget, name] : fields) {
    // Must stop here on null, as the next lines dereference the pointer.
    ASSERT_NE(widget, nullptr) << name;
    EXPECT_EQ(widget->objectName(), QString::fromLatin1(name));
    // window() climbs to the top-level widget, so controls nested in the scroll area still answer
    // with the form.
    EXPECT_EQ(widget->window(), form.get()) << name;
  }
}

TEST_F(FormTable, WindowHasItsCaptionPlaceSizeColourAndFont) {
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Telvra SMS Demo"));
  EXPECT_EQ(form->size(), QSize(331, 466));  // client area
  // frameGeometry() includes the title bar and borders where the window system adds them, so this
  // is the outer corner, whereas size() above covers the client area only.
  EXPECT_EQ(form->frameGeometry().topLeft(), QPoint(216, 117));
  EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
  EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(form->font().pixelSize(), form->formScale().fontPixels);
  EXPECT_FALSE(form->font().bold() || form->font().italic() || form->font().underline());
  // Resizable, with the usual title-bar buttons.
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowSystemMenuHint);
  // A Qt window is fixed by giving it equal minimum and maximum sizes, so unequal ones leave it
  // resizable.
  EXPECT_NE(form->minimumSize(), form->maximumSize());
}

TEST_F(FormTable, TabKeyVisitsTheControlsInTheFormsOrderStartingAtButton1) {
  // Without an active window there is no focus widget, and the key clicks below would have no
  // target.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_EQ(QApplication::focusWidget(), form->Button1);
  // Button3 comes before Edit1 although it sits far below it, so this is not the order on screen.
  // The sixth press has to return to Button1, which shows that the cycle closes without an extra
  // stop.
  const QWidget* expected[] = {form->Button2, form->Memo1, form->Button3, form->Edit1, form->Memo2, form->Button1};
  for (const QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next)
        << "focus on " << QApplication::focusWidget()->objectName().toStdString();
  }
}

TEST_F(FormTable, OnlyTheSixTabStopsTakeFocus) {
  QSet<QString> focusable;
  // The search is recursive, so the scroll area, a scroll bar or the status bar would appear in
  // the set if it accepted Tab. A widget without a name would add an empty string and fail the
  // comparison as well.
  for (QWidget* w : form->findChildren<QWidget*>())
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) focusable.insert(w->objectName());
  EXPECT_EQ(focusable, (QSet<QString>{QStringLiteral("Button1"), QStringLiteral("Button2"), QStringLiteral("Memo1"),
                                      QStringLiteral("Button3"), QStringLiteral("Edit1"), QStringLiteral("Memo2")}));
}

TEST_F(FormTable, SampleRecipientIsTheStandInsLoopbackNumberInInternationalForm) {
  const QString number = form->Edit1->text();
  // Built from pointer and length, so the constant needs no terminating null.
  EXPECT_EQ(number,
            QString::fromUtf16(pelnax::kLoopbackNumber.data(), static_cast<qsizetype>(pelnax::kLoopbackNumber.size())));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\+[0-9]{11}$")).match(number).hasMatch());
}

TEST_F(FormTable, MemosWrapHaveNoScrollBarsAndPassTabOn) {
  for (QPlainTextEdit* memo : {form->Memo1, form->Memo2}) {
    SCOPED_TRACE(memo->objectName().toStdString());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Hiding the bars does not stop scrolling: longer text still moves with the caret.
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Otherwise Tab would type a tab character and the tab order would end at the memo.
    EXPECT_TRUE(memo->tabChangesFocus());
    EXPECT_FALSE(memo->isReadOnly());
  }
}

TEST_F(FormTable, MemosStartWithTheCaretAfterTheirLine) {
  for (QPlainTextEdit* memo : {form->Memo1, form->Memo2}) {
    SCOPED_TRACE(memo->objectName().toStdString());
    // characterCount() includes the paragraph end that closes each QTextDocument, so the last
    // caret position is one less. Memo1 holds "Memo1" and a break, six characters: the count is 7
    // and the caret stands at 6, on the empty second line.
    EXPECT_EQ(memo->textCursor().position(), memo->document()->characterCount() - 1);
    EXPECT_FALSE(memo->textCursor().hasSelection());
  }
}

TEST_F(FormTable, EnterInAMemoStartsALineAndTabDoesNotTypeOne) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  form->Memo1->setFocus();
  // Typing starts on the empty line after the initial text, so "Memo1" stays whole. This depends
  // on the starting caret position, as setFocus() does not move it.
  QTest::keyClicks(form->Memo1, QStringLiteral("Hi"));
  QTest::keyClick(form->Memo1, Qt::Key_Return);
  QTest::keyClicks(form->Memo1, QStringLiteral("there"));
  EXPECT_EQ(app::memoText(*form->Memo1), QStringLiteral("Memo1\r\nHi\r\nthere"));
  // The text is compared again because the key must only move the focus, here to Button3, the stop
  // after Memo1.
  QTest::keyClick(form->Memo1, Qt::Key_Tab);
  EXPECT_EQ(app::memoText(*form->Memo1), QStringLiteral("Memo1\r\nHi\r\nthere"));
  EXPECT_EQ(QApplication::focusWidget(), form->Button3);
}

TEST_F(FormTable, StatusBarHasOneSunkenLeftAlignedPanelSpanningTheBottomEdge) {
  SinglePanelStatusBar* bar = form->StatusBar1;
  EXPECT_EQ(form->statusBar(), bar);
  // Read from the bar instead of assumed, since a tall font may need more than the scaled 19. The
  // top edge follows from it: a height of 19 puts the bar at y 447.
  const int height = bar->height();
  EXPECT_GE(height, form->formScale().apply(19));
  EXPECT_EQ(bar->geometry(), QRect(0, 466 - height, 331, height));
  EXPECT_TRUE(bar->isSizeGripEnabled());
  EXPECT_EQ(bar->findChildren<QSizeGrip*>().size(), 1);
  const QList<QLabel*> panels = bar->findChildren<QLabel*>();
  ASSERT_EQ(panels.size(), 1);
  QLabel* panel = panels.front();
  EXPECT_EQ(panel, bar->panel());
  EXPECT_EQ(panel->frameShadow(), QFrame::Sunken);
  EXPECT_NE(panel->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(panel->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  // With QLabel's default format, a message that looks like markup would be rendered instead of
  // shown literally.
  EXPECT_EQ(panel->textFormat(), Qt::PlainText);
  EXPECT_TRUE(panel->text().isEmpty());
  // The whole sunken frame is inside the bar.
  EXPECT_TRUE(bar->rect().contains(panel->geometry()))
      << panel->geometry().y() << "+" << panel->geometry().height() << " in " << bar->height();
  // The panel reaches from the bar's left edge to the size grip.
  EXPECT_LE(panel->geometry().left(), 4);
  // QRect::right() is the last column inside the rectangle, so adding 1 gives the first free one.
  // The gap from there to the grip may be at most one grip width.
  QSizeGrip* grip = bar->findChildren<QSizeGrip*>().front();
  EXPECT_LE(grip->geometry().left() - (panel->geometry().right() + 1), grip->width());
  // Drawn in the system's status-bar font, not the window's.
  EXPECT_NE(panel->font().family(), form->font().family());
  // QApplication::font(bar) is the font registered for the bar's class, so a font inherited from
  // the form would fail here.
  EXPECT_EQ(panel->font(), QApplication::font(bar));
  EXPECT_EQ(panel->foregroundRole(), QPalette::ButtonText);
}

TEST_F(FormTable, StatusTextShowsAsAWholeLineInsideThePanel) {
  form->StatusBar1->setPanelText(QStringLiteral("Message sent (id:1)"));
  drainEvents();
  QLabel* panel = form->StatusBar1->panel();
  // contentsRect() leaves out the frame, so the label has to be taller than the line: 15 px of
  // text in a 1 px frame needs at least 17 px.
  const QFontMetrics metrics(panel->font());
  // Descenders (g, p, y) and the bottom of "(" need the font's whole line height.
  EXPECT_GE(panel->contentsRect().height(), metrics.height())
      << "panel " << panel->height() << " px, frame " << panel->frameWidth() << " px, bar "
      << form->StatusBar1->height() << " px";
  EXPECT_TRUE(form->StatusBar1->rect().contains(panel->geometry()));
  EXPECT_GE(form->StatusBar1->height(), form->formScale().apply(19));
  std::cout << "[ status    ] bar " << form->StatusBar1->height() << " px (laid out " << form->formScale().apply(19)
            << "), panel text area " << panel->contentsRect().height() << " px for a " << metrics.height()
            << " px line\n";
}

TEST_F(FormTable, LongStatusTextNeitherWidensTheWindowNorLosesText) {
  // A label normally asks for the full width of its text, and a layout passes that on as the
  // window's minimum. Both the size and the minimum hint are checked, since the hint would take
  // effect at a later resize.
  const QString longText(2000, u'x');
  form->StatusBar1->setPanelText(longText);
  drainEvents();
  EXPECT_EQ(form->size(), QSize(331, 466));
  EXPECT_LE(form->minimumSizeHint().width(), 331);
  EXPECT_EQ(status(), longText);
}

struct ResizeCase {
  int width, height;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResizeCase. Without it a failure prints the parameter as raw bytes.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one in FormTest.
class FormResize : public FormTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(FormResize, StatusBarFollowsTheBottomEdgeWhileEveryOtherControlStaysPut) {
  QWidget* client = form->scrollArea()->widget();
  // Geometry is relative to the scrolled widget, so scrolling alone does not change it. The map is
  // keyed by object name, which therefore has to be unique.
  QMap<QString, QRect> before;
  for (QWidget* w : client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) before[w->objectName()] = w->geometry();

  const int barHeight = form->StatusBar1->height();
  const ResizeCase size = GetParam();
  form->resize(size.width, size.height);
  // The window system may apply a resize later, and everything below assumes the new size.
  ASSERT_TRUE(waitFor([&] { return form->size() == QSize(size.width, size.height); }));
  drainEvents();

  EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, size.height - barHeight, size.width, barHeight));
  for (QWidget* w : client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_EQ(w->geometry(), before[w->objectName()]) << w->objectName().toStdString();
  // Controls sit where the layout puts them in the window, unless a smaller window scrolled.
  QScrollArea* area = form->scrollArea();
  // The controls reach to 315, 425; a scroll bar of one kind can make the other one needed.
  const int bar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The limits come from Button3: 208 + 107 = 315 and 400 + 25 = 425. At 250x466 with a 19 px
  // status bar, 447 px of height are enough, but the width is not.
  bool needsVertical = size.height - barHeight < 425;
  bool needsHorizontal = size.width < 315;
  // A vertical bar takes width away. At 331x300 with 16 px bars, 331 - 16 = 315 still fits, while
  // 17 px bars would leave 314 and need the horizontal one too.
  needsHorizontal = needsHorizontal || (needsVertical && size.width - bar < 315);
  // Has to follow the line above, because it uses the updated horizontal result.
  needsVertical = needsVertical || (needsHorizontal && size.height - barHeight - bar < 425);
  EXPECT_EQ(area->verticalScrollBar()->isVisible(), needsVertical);
  EXPECT_EQ(area->horizontalScrollBar()->isVisible(), needsHorizontal);
  // Once a bar is shown the view may have scrolled, so the place in the window is fixed only when
  // everything fits.
  if (!needsVertical && !needsHorizontal) {
    EXPECT_EQ(form->Button3->mapTo(form.get(), QPoint(0, 0)), QPoint(208, 400));
  }
}

TEST_P(FormResize, ScrollBarsReachEveryControlASmallerWindowHides) {
  const ResizeCase size = GetParam();
  form->resize(size.width, size.height);
  ASSERT_TRUE(waitFor([&] { return form->size() == QSize(size.width, size.height); }));
  drainEvents();
  QScrollArea* area = form->scrollArea();
  for (QWidget* w : area->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const QRect g = w->geometry();
    // ensureVisible() takes a point and margins around it. The centre with half the size covers
    // the whole control, and the extra 1 makes up for halves rounded down: 107 / 2 + 1 = 54.
    area->ensureVisible(g.center().x(), g.center().y(), g.width() / 2 + 1, g.height() / 2 + 1);
    // Mapped after scrolling, because only the position in the viewport changes. At 200x250 the
    // bevels, 306 px wide unscaled, cannot fit and take the weaker check below.
    const QRect shown(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
    const QRect viewport = area->viewport()->rect();
    // Fully reachable when it fits in the viewport, otherwise a part of it is shown.
    if (w->width() <= viewport.width() && w->height() <= viewport.height())
      EXPECT_TRUE(viewport.contains(shown)) << w->objectName().toStdString();
    else
      EXPECT_TRUE(viewport.intersects(shown)) << w->objectName().toStdString();
  }
}

TEST_P(FormResize, TabIntoAHiddenControlScrollsItIntoView) {
  const ResizeCase size = GetParam();
  form->resize(size.width, size.height);
  ASSERT_TRUE(waitFor([&] { return form->size() == QSize(size.width, size.height); }));
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QScrollArea* area = form->scrollArea();
  // Gives a known start, so that six presses visit each tab stop once and end on Button1 again.
  form->Button1->setFocus();
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    // QScrollArea scrolls to the child that Tab moves the focus to. Only an overlap is required,
    // since Memo2 is wider than the smallest window.
    const QRect shown(focused->mapTo(area->viewport(), QPoint(0, 0)), focused->size());
    EXPECT_TRUE(area->viewport()->rect().intersects(shown)) << focused->objectName().toStdString();
  }
}

// Covers the design size, larger both ways, taller only, narrower only, shorter only and smaller
// both ways.
INSTANTIATE_TEST_SUITE_P(Sizes, FormResize,
                         ::testing::Values(ResizeCase{331, 466}, ResizeCase{640, 600}, ResizeCase{331, 700},
                                           ResizeCase{250, 466}, ResizeCase{331, 300}, ResizeCase{200, 250}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) {
                           // Test names allow only letters, digits and underscores and must be
                           // unique within the suite, hence "331x466".
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(FormTable, Pelnax1IsOwnedByTheFormAndStaysDisconnectedUntilTheFirstCommand) {
  // Declared before the form, so it exists if the form connects while being built, and it is
  // destroyed after the form.
  pelnax::InProcessGatewayHost gateway;
  auto freshForm = std::make_unique<TForm1>();
  TPelnax* client = freshForm->Pelnax1;
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->AutoConnect);
  EXPECT_EQ(client->ConnectKind, framework::TConnectKind::ckRunningOrNew);
  EXPECT_TRUE(client->OnMessageReceived && client->OnError && client->OnServerStarted && client->OnServerStopped &&
              client->OnMessageSent);
  ASSERT_NE(client->Owner(), nullptr);
  EXPECT_EQ(client->Owner()->ComponentCount(), 1u);
  EXPECT_EQ(client->Owner()->Components(0), client);
  // Lets a connection attempt posted by the constructor run before the checks that there was none.
  drainEvents();
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(gateway.subscriberCount(), 0u);
}

TEST_F(FormTable, IconIs32By32InAtMost16Colours) {
  const QImage icon = app::applicationIconImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(32, 32));
  // The set drops repeats, so its size is the number of distinct pixel values. QRgb carries alpha,
  // so one colour at two opacities counts twice.
  QSet<QRgb> colours;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) colours.insert(icon.pixel(x, y));
  EXPECT_LE(colours.size(), 16);
  EXPECT_GE(colours.size(), 4);  // a picture, not a blank square
}

TEST_F(FormTable, EveryControlIsNamedForAssistiveTechnology) {
  for (QWidget* w : form->scrollArea()->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Qt keeps the returned interface in its own cache, so it is not deleted here.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr) << w->objectName().toStdString();
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->objectName().toStdString();
  }
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form->StatusBar1);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Status bar"));
  // Labels and fields are read out as they are shown.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Label1)->text(QAccessible::Name), form->Label1->text());
  // A line edit reports its content as Value; its Name is a separate text that only has to be
  // non-empty.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Edit1)->text(QAccessible::Value), form->Edit1->text());
}

}  // namespace
}  // namespace apptest
