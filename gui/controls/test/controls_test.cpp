// The control family on the offscreen platform: resource lookup, the coloured label, the hover
// button's states and layout, the progress list and the link tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>
#include <cmath>

#include "gui/controls/CCBitmapEx.h"
#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCImageEx.h"
#include "gui/controls/CCProgressListCtrl.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "gui/controls/Resources.h"
#include "platform/qt_testing.h"

namespace gui::controls {
namespace {

// Nobody reads the variable: its initialiser registers the environment before main runs, and
// GoogleTest owns the object from then on.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("gui_controls_test"));

// The resource roots outlive a test, so a language bundle left behind would change what the next
// test finds.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOwnResourceRoot(":/own");
    SetLanguageResourceRoot("");
  }
  void TearDown() override { SetLanguageResourceRoot(""); }
};

// Sends the event straight to the widget, so its effect can be checked on the next line. The point
// is in the widget's coordinates and may lie outside it.
void MoveMouse(QWidget* widget, QPoint point) {
  QMouseEvent move(QEvent::MouseMove, point, widget->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(widget, &move);
}

// The ids 2 and 300 are looked up first without a bundle and then with one, so the same lookup has
// to change its answer.
TEST_F(ControlsTest, ResourceLookup_PrefersLanguageBundle_FallsBackToOwn) {
  EXPECT_EQ(LoadResourceText(2), "own two");
  // Expects a real tab character, as Unescape makes from a backslash and a t.
  EXPECT_EQ(LoadResourceText(3), "tab\there");
  EXPECT_EQ(LoadResourceText(99), "");
  QImage own = LoadBitmapResource(300).toImage();

  SetLanguageResourceRoot(":/lang");
  EXPECT_EQ(LoadResourceText(2), "lang two");
  EXPECT_EQ(LoadResourceText(1), "own one");  // the bundle lacks it
  EXPECT_NE(LoadBitmapResource(300).toImage(), own);
  CCBitmapEx bitmap;
  EXPECT_TRUE(bitmap.LoadBitmap(301));  // only the program has 301
  EXPECT_FALSE(bitmap.LoadBitmap(399));
  // The failed load must also drop bitmap 301, which the same object held a moment before.
  EXPECT_FALSE(bitmap.IsLoaded());
}

TEST_F(ControlsTest, ColorStatic_LinkUnderlinesWhileHovered_KeepsWeightAndHeight) {
  CCColorStatic label;
  label.resize(100, 20);
  label.SetText("Link");
  label.SetColors(QColor(1, 2, 3), true, QColor(4, 5, 6));
  label.SetFontHeight(17);
  label.SetLink(true);
  label.show();
  EXPECT_TRUE(label.LabelFont().bold());
  // Taken before the hover, to show that the underline leaves the size alone.
  const int pixel_size = label.LabelFont().pixelSize();
  EXPECT_FALSE(label.LabelFont().underline());

  MoveMouse(&label, QPoint(5, 5));
  EXPECT_TRUE(label.IsHover());
  EXPECT_TRUE(label.LabelFont().underline());
  EXPECT_TRUE(label.LabelFont().bold());
  EXPECT_EQ(label.LabelFont().pixelSize(), pixel_size);

  // x = 150 is outside the 100 pixel wide label: a move there has to end the hover without a leave
  // event.
  MoveMouse(&label, QPoint(150, 5));
  EXPECT_FALSE(label.IsHover());
  EXPECT_FALSE(label.LabelFont().underline());

  label.SetColors(QColor(7, 8, 9), QColor(10, 11, 12));  // the updater's form
  // The form with two colours takes the background first and ends the bold set by the earlier
  // call.
  EXPECT_FALSE(label.IsBold());
  EXPECT_FALSE(label.LabelFont().bold());
  EXPECT_EQ(label.BackgroundColor(), QColor(7, 8, 9));
  QImage image = label.grab().toImage();
  // The bottom right corner of the 100 x 20 label, so the background has to reach the very edge.
  EXPECT_EQ(QColor(image.pixel(99, 19)), QColor(7, 8, 9));
}

// A LOGFONT height: a positive one is the cell (ascent and descent), the largest font whose
// cell fits it; a negative one the characters' own height.
TEST_F(ControlsTest, ColorStatic_FontHeightIsACellOrACharacterHeight) {
  for (int height : {13, 15, 16, 20}) {
    SCOPED_TRACE(height);
    CCColorStatic label;
    label.SetColors(QColor(1, 2, 3), true, QColor(4, 5, 6));
    label.SetFontHeight(height);
    QFont font = label.LabelFont();
    EXPECT_LE(QFontMetrics(font).height(), height);
    font.setPixelSize(font.pixelSize() + 1);
    // One pixel more must no longer fit. Together with the check before it this proves the largest
    // size: for 16, the chosen font's cell is at most 16 and the next one's is above it.
    EXPECT_GT(QFontMetrics(font).height(), height);
    label.SetFontHeight(-height);
    EXPECT_EQ(label.LabelFont().pixelSize(), height);
  }
}

// Two pictures serve four states, so that normal and hovered differ. The start and end pieces stay
// unset; tests that need them add them.
CCHoverButton::Bitmaps NavigationBitmaps() {
  CCHoverButton::Bitmaps b;
  b.up = "300";
  b.down = "300";
  b.hover = "301";
  b.disabled = "301";
  return b;
}

TEST_F(ControlsTest, HoverButton_HoverSelectAndFailedLoad) {
  CCHoverButton button;
  ASSERT_TRUE(
      button.LoadBitmaps(NavigationBitmaps(), QRect(0, 51, 105, 75), "Getting started", 105, true));
  button.SizeToContent();
  EXPECT_EQ(button.size(), QSize(105, 80));  // the bitmap's size in navigation style
  button.show();

  MoveMouse(&button, QPoint(10, 10));
  EXPECT_EQ(button.State(), CCHoverButton::kHovered);
  // x = 200 is beyond the button's width of 105.
  MoveMouse(&button, QPoint(200, 10));
  EXPECT_EQ(button.State(), CCHoverButton::kNormal);

  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
  // Press and release together have to give one click and leave the button selected.
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(button.State(), CCHoverButton::kSelected);
  EXPECT_EQ(clicks, 1);
  MoveMouse(&button, QPoint(10, 10));  // a selected button does not hover
  EXPECT_EQ(button.State(), CCHoverButton::kSelected);

  CCHoverButton::Bitmaps missing = NavigationBitmaps();
  // One missing picture is enough to fail the load, although the other three exist.
  missing.disabled = "399";
  EXPECT_FALSE(button.LoadBitmaps(missing, QRect(1, 2, 3, 4), "Other", 5, false));
}

TEST_F(ControlsTest, HoverButton_TitleLayoutCases) {
  struct Case {
    const char* title;
    int text_width;
    bool navigate;
    int expected_top;  // relative to the text rectangle's top
  };
  // The titles cover one that fits, one broken into two lines and one without a space to break at.
  const Case cases[] = {
      {"Go", 105, true, 0},                                                        // fits
      {"Run extended test and more", 105, true, -7},                               // two lines
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 20, true, -7},  // shrinks
  };
  for (const Case& c : cases) {
    CCHoverButton button;
    ASSERT_TRUE(button.LoadBitmaps(NavigationBitmaps(), QRect(0, 51, 105, 75), c.title,
                                   c.text_width, c.navigate));
    button.SizeToContent();
    // Painting lays the title out, so it has to come before LastTextTop is read.
    button.grab();
    // 51 is the top of the text rectangle, so -7 stands for a title drawn from y = 44.
    EXPECT_EQ(button.LastTextTop() - 51, c.expected_top) << c.title;
  }
}

TEST_F(ControlsTest, HoverButton_WithPiecesSizesToTitle_DisabledIsEmbossed) {
  CCHoverButton::Bitmaps b = NavigationBitmaps();
  b.start_up = b.start_disabled = "301";
  b.end_up = b.end_disabled = "301";
  CCHoverButton button;
  ASSERT_TRUE(button.LoadBitmaps(b, QRect(10, 20, 200, 60), "Start", 200, false));
  button.SizeToContent();
  // Until the first painting the given text width stands in for the title's: 200 + 10 + 9 = 219.
  // Afterwards the measured extent takes its place and the button shrinks.
  EXPECT_EQ(button.width(), 200 + 10 + 9);  // before any drawing
  button.grab();
  EXPECT_EQ(button.width(), button.LastExtent() + 10 + 9);
  EXPECT_LT(button.width(), 200);

  // Counts the pixels whose three channels are all below 60; each true comparison adds 1.
  auto near_black = [](const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        QColor c(image.pixel(x, y));
        count += c.red() < 60 && c.green() < 60 && c.blue() < 60;
      }
    return count;
  };
  EXPECT_GT(near_black(button.grab().toImage()), 0);  // normal: black title
  button.SetState(CCHoverButton::kDisabled);
  QImage disabled = button.grab().toImage();
  EXPECT_EQ(near_black(disabled), 0);  // disabled: highlight and shadow, no black
  // A button with a blank title shows what the pieces alone look like. If its picture equalled the
  // disabled one, the disabled title would have left no trace.
  CCHoverButton untitled;
  ASSERT_TRUE(untitled.LoadBitmaps(b, QRect(10, 20, 200, 60), " ", 200, false));
  untitled.SetState(CCHoverButton::kDisabled);
  // Pictures of different sizes would differ anyway, so the sizes are made equal first.
  untitled.resize(button.size());
  EXPECT_NE(untitled.grab().toImage(), disabled);
}

// A page button's title on one line stands in the middle of the box its pieces draw (as high
// as the text rectangle's bottom), whatever the top the rectangle gives.
TEST_F(ControlsTest, HoverButton_OneLineTitleStandsInTheMiddleOfItsBox) {
  CCHoverButton::Bitmaps b = NavigationBitmaps();
  b.start_up = "301";
  b.end_up = "301";
  for (int box : {25, 40}) {
    SCOPED_TRACE(box);
    CCHoverButton button;
    // Built from two corners, so bottom() is exactly box; with a width and a height it would be
    // top + height - 1. The right edge of 0 lies left of 28, so the rectangle has no usable width.
    ASSERT_TRUE(button.LoadBitmaps(b, QRect(QPoint(28, 4), QPoint(0, box)), "Pause", 120, false));
    button.SizeToContent();
    const QImage image = button.grab().toImage();
    // -1 means that no dark row has been found yet.
    int first = -1, last = -1;
    for (int y = 0; y < image.height(); ++y) {
      // Only the columns of the title are searched, from the rectangle's left edge over the extent
      // last drawn, so dark pixels in the end piece do not count.
      for (int x = 28; x < 28 + button.LastExtent(); ++x) {
        const QColor c(image.pixel(x, y));
        if (c.red() < 100 && c.green() < 100 && c.blue() < 100) {
          // The first row is kept once found while the last one moves along; one dark pixel
          // settles a row.
          first = first < 0 ? y : first;
          last = y;
          break;
        }
      }
    }
    ASSERT_GE(first, 0) << "no title drawn";
    // "Pause" has no descender: its ink runs from the capitals' top to the baseline.
    const int above = first;
    // Rows below the ink: in a box of 25 with ink from row 8 to 16, 25 - 1 - 16 = 8 rows are left,
    // as many as above.
    const int below = box - 1 - last;
    // An odd number of free rows cannot be halved, so a difference of one is accepted.
    EXPECT_LE(std::abs(above - below), 1) << "ink from " << first << " to " << last;
  }
}

TEST_F(ControlsTest, ProgressList_BarsPerRow_DeleteAllRemovesThem) {
  CCProgressListCtrl list;
  list.setColumnCount(2);
  list.SetProgressColumn(1);
  list.InsertItem({"a", ""});
  list.InsertItem({"b", ""});
  list.show();
  // The rows are 0 and 1, so 2 is the first number that has to be refused.
  list.InsertProgress(2);  // equal to the row count
  EXPECT_EQ(list.ProgressCount(), 0u);
  list.InsertProgress(0);
  list.InsertProgress(1);
  list.InsertProgress(1);  // replaced; the old bar goes
  ASSERT_NE(list.Lookup(1), nullptr);
  EXPECT_EQ(list.Lookup(1)->m_nSubItem, 1);
  // No event loop runs here, so a replaced bar that was merely scheduled for deletion would still
  // be counted as a third.
  EXPECT_EQ(list.viewport()->findChildren<QProgressBar*>().size(), 2);
  // The cell has to show the new bar, the one its entry points to.
  EXPECT_EQ(list.itemWidget(list.topLevelItem(1), 1), list.Lookup(1)->m_progress);

  EXPECT_TRUE(list.DeleteAllItems());
  EXPECT_EQ(list.GetItemCount(), 0);
  EXPECT_TRUE(list.viewport()->findChildren<QProgressBar*>().isEmpty());
}

// Three top-level items cover the cases: LINK in the first child, LINK as a prefix in the first
// grandchild, and neither. Each child belongs to the parent it is built with, and addTopLevelItems
// hands the rest to the tree.
TEST_F(ControlsTest, TreeCtrlEx_LinkItemHotTracking) {
  CCTreeCtrlEx tree;
  auto* link = new QTreeWidgetItem(QStringList{"Help"});
  auto* info = new QTreeWidgetItem(link, QStringList{"LINK"});
  new QTreeWidgetItem(info, QStringList{"file.html"});
  auto* plain = new QTreeWidgetItem(QStringList{"Plain"});
  new QTreeWidgetItem(plain, QStringList{"text"});
  auto* deep = new QTreeWidgetItem(QStringList{"Deep"});
  auto* child = new QTreeWidgetItem(deep, QStringList{"child"});
  new QTreeWidgetItem(child, QStringList{"LINKED"});
  tree.addTopLevelItems({link, plain, deep});
  tree.resize(300, 200);
  tree.show();

  EXPECT_TRUE(CCTreeCtrlEx::IsLinkItem(link));
  EXPECT_TRUE(CCTreeCtrlEx::IsLinkItem(deep));
  EXPECT_FALSE(CCTreeCtrlEx::IsLinkItem(plain));

  // The rectangle is known only once the tree has its size and is shown. The point is used again
  // below, as the link stays in the first row.
  QPoint on_link = tree.visualItemRect(link).center();
  MoveMouse(tree.viewport(), on_link);
  EXPECT_EQ(tree.HotItem(), link);
  EXPECT_TRUE(link->font(0).underline());
  EXPECT_EQ(tree.viewport()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(tree.GetHotLinkText(), "file.html");

  // Goes straight from one item to the next, so the old one has to lose its underline without the
  // mouse leaving the tree.
  MoveMouse(tree.viewport(), tree.visualItemRect(plain).center());
  EXPECT_EQ(tree.HotItem(), nullptr);
  EXPECT_FALSE(link->font(0).underline());
  EXPECT_FALSE(plain->font(0).underline());
  EXPECT_EQ(tree.viewport()->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(tree.GetHotLinkText(), "");

  QFont big;
  big.setPixelSize(20);
  tree.SetItemColor(plain, QColor(200, 0, 0));
  CCTreeCtrlEx::Color_Font kept = tree.SetItemFont(plain, big);
  // Setting a font must keep the colour that was set before it.
  EXPECT_EQ(kept.color, QColor(200, 0, 0));

  // Items that leave the tree leave its tables and its hot item: nothing points at them.
  MoveMouse(tree.viewport(), on_link);
  ASSERT_EQ(tree.HotItem(), link);
  // Gives a nested item a table entry, so that deleting its parent tests the recursion in Forget.
  tree.SetItemBold(child, true);
  delete deep;
  // The item is freed by now; its address serves only as a key and is not followed.
  EXPECT_EQ(tree.ItemData(child), nullptr);
  // Clearing resets the model, which takes the other path, ForgetAll, while the link is still hot.
  tree.clear();
  EXPECT_EQ(tree.HotItem(), nullptr);
  EXPECT_EQ(tree.ItemData(plain), nullptr);
}

TEST_F(ControlsTest, ImageEx_LoadsTheBackgroundOrStaysEmpty) {
  CCImageEx image;
  EXPECT_EQ(image.LoadFromFolder(WENDREL_DATA_FOLDER), 0);
  EXPECT_FALSE(image.IsNull());
  EXPECT_EQ(image.Image().size(), QSize(500, 300));
  // The return value is 0 here as well, so only IsNull tells that the load failed and the earlier
  // picture is gone.
  EXPECT_EQ(image.LoadFromFolder("/nonexistent"), 0);
  EXPECT_TRUE(image.IsNull());
}

}  // namespace
}  // namespace gui::controls
