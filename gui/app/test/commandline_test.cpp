// The command line: every option, values in any case, inconsistent options, suite prefixes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "ostrel/CCommandLine.h"
#include "ostrel/UsageBox.h"
#include "ostrel_test_support.h"

namespace ostrel::testing {
namespace {

// Feeds argument lists to CCommandLine::Parse and compares the flags, start page and suite file
// names it leaves behind with a table of expected values. The other two tests cover the usage
// text: one goes from a refused line through ShowUsage to the box recorded by the fixture, the
// other builds a real UsageBox and measures its labels. A refused line is not a failed parse:
// Parse still returns S_OK, and only m_bShowUsage tells the caller to stop and explain.
class CommandLineTest : public OstrelTest {};

TEST_F(CommandLineTest, OptionsTable) {
  struct Case {
    QStringList args;
    bool usage;
    int page;
    bool unattended, silent, noupdate, palomet;
    QString quick;
  };
  const QString kDefault = "WinYORB_Level1.xml";
  // Pages are 1 GettingStarted, 2 Quick, 3 Extended and 4 ComputerDetails; 0 means no page was
  // accepted. /UNATTENDED needs page 4 and /SILENT needs /UNATTENDED, otherwise usage is
  // requested, though the flags and page already read stay set. When an option is repeated the
  // last one wins, so Quick followed by Extended gives 3. A prefix may be empty, long, or hold
  // spaces and single dots, but a slash, a backslash or two dots in a row is refused and the
  // default name stays.
  const Case cases[] = {
      {{}, false, 0, false, false, false, false, kDefault},
      {{"/start=extended"}, false, 3, false, false, false, false, kDefault},
      {{"/START=Quick"}, false, 2, false, false, false, false, kDefault},
      {{"/START=GettingStarted"}, false, 1, false, false, false, false, kDefault},
      {{"/START=Home"}, true, 0, false, false, false, false, kDefault},
      {{"/UNATTENDED"}, true, 0, true, false, false, false, kDefault},
      {{"/UNATTENDED", "/START=Quick"}, true, 2, true, false, false, false, kDefault},
      {{"/START=Extended", "/UNATTENDED", "/SILENT"}, true, 3, true, true, false, false, kDefault},
      {{"/START=GettingStarted", "/UNATTENDED"}, true, 1, true, false, false, false, kDefault},
      {{"/START=ComputerDetails", "/UNATTENDED", "/QUIET"},
       false,
       4,
       true,
       true,
       false,
       false,
       kDefault},
      {{"/SILENT"}, true, 0, false, true, false, false, kDefault},
      {{"/noupdate", "/MODE=palomet"}, false, 0, false, false, true, true, kDefault},
      {{"/MODE=other"}, false, 0, false, false, false, false, kDefault},
      {{"/SUITEPREFIX=MySuite"}, false, 0, false, false, false, false, "MySuite_Level1.xml"},
      {{"/SUITEPREFIX=A", "/SUITEPREFIX=B-2_c"},
       false,
       0,
       false,
       false,
       false,
       false,
       "B-2_c_Level1.xml"},
      {{"/SUITEPREFIX="}, false, 0, false, false, false, false, "_Level1.xml"},
      {{"/SUITEPREFIX=My Suite.v2"}, false, 0, false, false, false, false, "My Suite.v2_Level1.xml"},
      {{"/SUITEPREFIX=" + QString(33, u'x')},
       false,
       0,
       false,
       false,
       false,
       false,
       QString(33, u'x') + "_Level1.xml"},
      {{"/SUITEPREFIX=../etc"}, true, 0, false, false, false, false, kDefault},
      {{"/SUITEPREFIX=a..b"}, true, 0, false, false, false, false, kDefault},
      {{"/SUITEPREFIX=sub/dir"}, true, 0, false, false, false, false, kDefault},
      {{"/SUITEPREFIX=sub\\dir"}, true, 0, false, false, false, false, kDefault},
      {{"/?"}, true, 0, false, false, false, false, kDefault},
      {{"unknown", "/START=Quick", "/START=Extended"},
       false,
       3,
       false,
       false,
       false,
       false,
       kDefault},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps flags set by one row from leaking into the next.
    CCommandLine line;
    QStringList args = c.args;
    // Parse expects the program name in front, so the row without arguments still passes a list of
    // one element.
    args.prepend("Ostrel");
    EXPECT_EQ(line.Parse(args), S_OK);
    const QString where = args.join(' ');
    EXPECT_EQ(bool(line.m_bShowUsage), c.usage) << where.toStdString();
    EXPECT_EQ(line.m_nStartPage, c.page) << where.toStdString();
    EXPECT_EQ(bool(line.m_bUnattended), c.unattended) << where.toStdString();
    EXPECT_EQ(bool(line.m_bSilent), c.silent) << where.toStdString();
    EXPECT_EQ(bool(line.m_bNoUpdate), c.noupdate) << where.toStdString();
    EXPECT_EQ(bool(line.m_bModePalomet), c.palomet) << where.toStdString();
    EXPECT_EQ(line.GetSuiteConfigFile(1), c.quick) << where.toStdString();
    // QString::replace changes the string in place, so it works on a copy of the const case:
    // "MySuite_Level1.xml" becomes "MySuite_Level2.xml".
    EXPECT_EQ(line.GetSuiteConfigFile(2), QString(c.quick).replace("Level1", "Level2"));
    // Level 0 has no suite file, so the name is empty whatever the prefix.
    EXPECT_EQ(line.GetSuiteConfigFile(0), "");
  }
}

TEST_F(CommandLineTest, UsageBox) {
  // A silent unattended line that is refused still shows why.
  CCommandLine& line = CommandLine();
  // /UNATTENDED with page 2 is the inconsistency that gets this line refused; /SILENT must not
  // suppress the box.
  ASSERT_EQ(line.Parse({"Ostrel", "/START=Quick", "/UNATTENDED", "/SILENT"}), S_OK);
  ASSERT_TRUE(line.m_bShowUsage);
  line.ShowUsage();
  // Must stop the test on failure, because boxes[0] is read next.
  ASSERT_EQ(boxes->boxes.size(), 1u);
  EXPECT_EQ(boxes->boxes[0].kind, MessagePresenter::Kind::kUsage);
  EXPECT_EQ(boxes->boxes[0].caption, "Ostrel");
  const QStringList lines = boxes->boxes[0].text.split('\n');
  // The text ends with a newline and split keeps empty parts, so 17 elements are 16 lines plus an
  // empty last one.
  ASSERT_EQ(lines.size(), 17);
  EXPECT_EQ(lines[0], "Ostrel.exe Version 2.04");
  EXPECT_EQ(lines[2], "Windows Diagnostics And Inventory Tool for Norvane Computers");
  EXPECT_EQ(lines[4],
            "Ostrel.exe [/START=Quick|Extended|GettingStarted] [/SUITEPREFIX=<SuitePrefix>]");
  EXPECT_EQ(lines[5],
            "Ostrel.exe [/START=ComputerDetails [/UNATTENDED [/SILENT]]] "
            "[/SUITEPREFIX=<SuitePrefix>]");
  EXPECT_EQ(lines[6], "Ostrel.exe /?");
  // The tabs line the descriptions up at column 32 with stops every eight characters: this option
  // ends at 14 and needs three tabs, the 28 characters of the /SUITEPREFIX line need one, and "/?"
  // needs four.
  EXPECT_EQ(lines[8], "  /START=Quick\t\t\t: Starts the tool and shows the quick diagnostics.");
  EXPECT_EQ(lines[12],
            "  /SUITEPREFIX=<SuitePrefix>\t: Uses the testsuites with the given prefix.");
  EXPECT_EQ(lines[15], "  /?\t\t\t\t: Provides this screen.");
  EXPECT_EQ(lines[16], "");
}

// The usage box sets the option lines in two columns: every option and its description on one
// line, the descriptions lined up, all of it on the screen; Return answers it.
TEST_F(CommandLineTest, UsageBoxSetsEachOptionLineInColumnsWithoutWrapping) {
  UsageBox box(CCommandLine::UsageText(), QString::fromLatin1(kCaption));
  box.show();
  // Lets the pending show and layout events run, since the label positions measured below depend
  // on them.
  QApplication::processEvents();
  SavePagePicture(&box, QStringLiteral("ENU"), QStringLiteral("usage"));
  EXPECT_EQ(box.windowTitle(), "Ostrel");
  const QStringList options = {"/START=Quick",
                               "/START=Extended",
                               "/START=GettingStarted",
                               "/START=ComputerDetails",
                               "/SUITEPREFIX=<SuitePrefix>",
                               "/UNATTENDED",
                               "/SILENT",
                               "/?"};
  // The loop indexes options by row number, so the counts must agree before it starts.
  ASSERT_EQ(box.OptionRows().size(), static_cast<std::size_t>(options.size()));
  const int column = box.OptionRows()[0].description->x();
  for (std::size_t i = 0; i < box.OptionRows().size(); ++i) {
    const UsageBox::OptionRow& row = box.OptionRows()[i];
    SCOPED_TRACE(row.option->text().toStdString());
    EXPECT_EQ(row.option->text(), options[static_cast<int>(i)]);
    EXPECT_TRUE(row.description->text().startsWith(": "));
    EXPECT_EQ(row.description->x(), column);
    // QRect::right() is left + width - 1, so an option at x 10 that is 100 wide ends at 109 and
    // its description may start at 110 at the earliest.
    EXPECT_GT(row.description->x(), row.option->geometry().right());
    for (const QLabel* label : {row.option, row.description}) {
      const QFontMetrics metrics(label->font());
      // Lays the text out again at the label's real width, with a height too large to matter, so a
      // text that needs a second line shows up as a taller rectangle.
      const QRect wrapped = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 100000),
                                                 Qt::TextWordWrap, label->text());
      EXPECT_LE(wrapped.height(), metrics.lineSpacing())
          << "wraps: " << label->text().toStdString();
    }
  }
  const QStringList faults = TextsThatDoNotFit(&box);
  EXPECT_TRUE(faults.isEmpty()) << faults.join("; ").toStdString();
  // Compares the box including its window frame with the part of the screen left free by panels.
  EXPECT_TRUE(box.screen()->availableGeometry().contains(box.frameGeometry()))
      << "the box is wider than the screen";

  // Comes last because answering the box hides it, and the measurements above need it shown.
  QTest::keyClick(&box, Qt::Key_Return);
  EXPECT_FALSE(box.isVisible());
  EXPECT_EQ(box.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace ostrel::testing
