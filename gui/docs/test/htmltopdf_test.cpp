// The converter in-process and as the build runs it, and the documents the build made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "docs/HtmlToPdf.h"
#include "platform/child_process.h"
#include "platform/qt_testing.h"

namespace {

// GoogleTest owns the registered environment and deletes it itself, so nothing here may delete it.
// Registering from a static initialiser puts it in place before the first test runs; the pointer
// itself is not read again.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("docs_htmltopdf_test"));

// A file that cannot be opened reads as empty bytes, the same as an empty file. Callers therefore
// check for the "%PDF-" start or the exact content, which both cases fail.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fatal assertion returns only from the function it stands in, so the calling test goes on after
// a failed open. The bytes are complete on disk on return, because the QFile closes as it leaves
// scope.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

// The pages of a PDF: its page objects.
int PdfPageCount(const QByteArray& pdf) {
  // The lookahead keeps "/Type /Pages", the node of the page tree, from counting as a page.
  // Latin-1 maps each byte to one character, so binary streams in the file cannot upset the
  // search.
  static const QRegularExpression page(QStringLiteral("/Type\\s*/Page(?![A-Za-z])"));
  return static_cast<int>(QString::fromLatin1(pdf).count(page));
}

// The value of an entry of the document information, a literal string (UTF-16 with its byte
// order mark, or 8-bit).
QString PdfInfoString(const QByteArray& pdf, const char* key) {
  const qsizetype at = pdf.indexOf(QByteArray("/") + key + " (");
  if (at < 0)
    return QStringLiteral("<none>");
  QByteArray raw;
  // Counts the unescaped parentheses open inside the string. In "(a(b)c)" the inner "(" makes it
  // 1, the first ")" brings it back to 0 and is kept as text, and the last ")" finds 0 and ends
  // the value.
  int depth = 0;
  for (qsizetype i = pdf.indexOf('(', at) + 1; i < pdf.size(); ++i) {
    char c = pdf[i];
    // An escaped character skips the parenthesis branches below, so "\(" and "\)" go into the text
    // without changing the depth.
    if (c == '\\' && i + 1 < pdf.size()) {
      c = pdf[++i];
      if (c >= '0' && c <= '7') {
        // Up to three octal digits make one byte: "\050" runs through 0, 5 and 40, which is "(".
        int value = 0;
        for (int digits = 0; digits < 3 && i < pdf.size() && pdf[i] >= '0' && pdf[i] <= '7';
             ++digits, ++i)
          value = value * 8 + (pdf[i] - '0');
        // The digit loop stops one past the last digit; stepping back lets the outer loop's own
        // increment land on the next unread byte.
        --i;
        c = static_cast<char>(value);
      } else if (c == 'n') {
        c = '\n';
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth-- == 0) {
      break;
    }
    raw += c;
  }
  // After the two mark bytes each pair is one UTF-16 unit, high byte first: 00 FC becomes U+00FC,
  // "ü". Without the uchar casts a byte from 0x80 up could be negative and spoil the high bits. A
  // single byte left at the end is dropped.
  if (raw.startsWith("\xFE\xFF")) {
    QString text;
    for (qsizetype i = 2; i + 1 < raw.size(); i += 2)
      text += QChar(static_cast<char16_t>((uchar(raw[i]) << 8) | uchar(raw[i + 1])));
    return text;
  }
  return QString::fromLatin1(raw);
}

QString Paragraphs(int count) {
  QString body;
  for (int i = 0; i < count; ++i)
    body += QStringLiteral(
                "<p>Paragraph %1 of a long document, long enough to fill a line or "
                "two of the page before the next one follows.</p>")
                .arg(i);
  return body;
}

// GoogleTest builds a new fixture for each test, so each works in an empty folder of its own,
// which goes with its files when the fixture is destroyed.
class HtmlToPdfTest : public ::testing::Test {
 protected:
  QString Path(const QString& name) const { return m_dir.filePath(name); }
  QString Write(const QString& name, const QString& html) {
    WriteAll(Path(name), html.toUtf8());
    return Path(name);
  }
  // What the folder holds besides the inputs: nothing half-written may stay behind.
  QStringList Outputs() const {
    // The filter matches "pdf" anywhere in the name and hidden files are listed too, so a
    // temporary name built around the output's name shows up as well. Folders are left out, and
    // the list is sorted by name, which the expected lists rely on.
    return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("pdf"));
  }

  QTemporaryDir m_dir;
};

// The title joins an umlaut with parentheses, so it compares equal only when both the character
// encoding and the escaping of the PDF string come through.
TEST_F(HtmlToPdfTest, SmallDocumentIsOnePdfPageWithItsTitleAndCreator) {
  const QString input =
      Write(QStringLiteral("small.html"),
            QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Prüfen & (Testen)</title>"
                           "</head><body><h1>Hello</h1><p>One page.</p></body></html>"));
  QString error;
  ASSERT_EQ(docs::ConvertHtmlToPdf(input, Path(QStringLiteral("small.pdf")), error), 0)
      << error.toStdString();
  const QByteArray pdf = ReadAll(Path(QStringLiteral("small.pdf")));
  EXPECT_TRUE(pdf.startsWith("%PDF-"));
  EXPECT_EQ(PdfPageCount(pdf), 1);
  EXPECT_EQ(PdfInfoString(pdf, "Title"), QStringLiteral("Prüfen & (Testen)"));
  EXPECT_EQ(PdfInfoString(pdf, "Creator"), QStringLiteral("Wendrel"));
  EXPECT_EQ(Outputs(), QStringList{QStringLiteral("small.pdf")});
}

TEST_F(HtmlToPdfTest, LongDocumentsFillSeveralPages) {
  const QString breaks = QStringLiteral(
      "<p style=\"page-break-after: always\">One</p>"
      "<p style=\"page-break-after: always\">Two</p><p>Three</p>");
  struct Case {
    const char* name;
    QString body;
    int pages;  // 0: as many as the layout has, at least 2
  };
  const Case cases[] = {{"breaks", breaks, 3}, {"flowing", Paragraphs(120), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString input = Write(QStringLiteral("%1.html").arg(QLatin1String(c.name)),
                                QStringLiteral("<html><head><title>Long</title></head><body>") +
                                    c.body + QStringLiteral("</body></html>"));
    QString error;
    const auto document = docs::PagedDocument::Load(input, error);
    ASSERT_TRUE(document) << error.toStdString();
    // Forced breaks have a known count of 3. For flowing text the count depends on fonts and
    // layout, so the document's own count is the measure and the check for at least 2 keeps the
    // case meaningful.
    const int expected = c.pages != 0 ? c.pages : document->PageCount();
    EXPECT_GE(expected, 2);
    EXPECT_EQ(document->PageCount(), expected);
    const QString output = Path(QStringLiteral("%1.pdf").arg(QLatin1String(c.name)));
    ASSERT_EQ(docs::ConvertHtmlToPdf(input, output, error), 0) << error.toStdString();
    // Load and ConvertHtmlToPdf each read the same input, so this compares the pages in the
    // written file with those of a separate layout.
    EXPECT_EQ(PdfPageCount(ReadAll(output)), expected);
  }
}

// The PDF is written beside the output and renamed over it: who still reads the earlier file
// (here through a second link) keeps it whole.
TEST_F(HtmlToPdfTest, EarlierOutputIsReplacedWholeNotOverwritten) {
  const QString input = Write(QStringLiteral("good.html"), QStringLiteral("<p>Text</p>"));
  const QString output = Path(QStringLiteral("out.pdf"));
  WriteAll(output, "earlier");
  // A hard link is a second name for the same file. Writing into out.pdf in place would change
  // reader.pdf too, while a rename gives only the name out.pdf to the new file.
  ASSERT_EQ(::link(output.toLocal8Bit().constData(),
                   Path(QStringLiteral("reader.pdf")).toLocal8Bit().constData()),
            0);
  QString error;
  ASSERT_EQ(docs::ConvertHtmlToPdf(input, output, error), 0) << error.toStdString();
  EXPECT_TRUE(ReadAll(output).startsWith("%PDF-"));
  EXPECT_EQ(ReadAll(Path(QStringLiteral("reader.pdf"))), QByteArray("earlier"));
  EXPECT_EQ(Outputs(), (QStringList{QStringLiteral("out.pdf"), QStringLiteral("reader.pdf")}));
}

// Without a title element the title falls back to the input's file name without its extension.
TEST_F(HtmlToPdfTest, UntitledDocumentIsNamedAfterItsFile) {
  const QString input = Write(QStringLiteral("Untitled_enu.html"), QStringLiteral("<p>Text</p>"));
  QString error;
  ASSERT_EQ(docs::ConvertHtmlToPdf(input, Path(QStringLiteral("out.pdf")), error), 0);
  EXPECT_EQ(PdfInfoString(ReadAll(Path(QStringLiteral("out.pdf"))), "Title"),
            QStringLiteral("Untitled_enu"));
}

TEST_F(HtmlToPdfTest, FailuresLeaveNoOutputAndKeepAnEarlierOne) {
  const QString good = Write(QStringLiteral("good.html"), QStringLiteral("<p>Text</p>"));
  // E9 is "é" in Latin-1, but in UTF-8 it opens a sequence of several bytes, and the "<" after it
  // cannot continue one, so the input is invalid.
  WriteAll(Path(QStringLiteral("latin1.html")), QByteArray("<p>Caf\xE9</p>"));
  struct Case {
    const char* name;
    QString input;
    QString output;
    const char* reason;
  };
  const Case cases[] = {
      {"missing input", Path(QStringLiteral("missing.html")), Path(QStringLiteral("a.pdf")),
       "no such file"},
      {"folder as input", m_dir.path(), Path(QStringLiteral("a.pdf")), "no such file"},
      {"not UTF-8", Path(QStringLiteral("latin1.html")), Path(QStringLiteral("a.pdf")),
       "not UTF-8"},
      {"missing output folder", good, Path(QStringLiteral("no/such/folder/a.pdf")),
       "cannot be written"},
      {"folder as output", good, Path(QStringLiteral("folder.pdf")), "cannot be written"},
      // Refused to every user, root included.
      {"unwritable output folder", good, QStringLiteral("/proc/wendrel_htmltopdf_test.pdf"),
       "cannot be written"},
  };
  // This folder must exist before the loop, as the "folder as output" case needs it. Its name
  // holds "pdf", yet Outputs lists only files, so it does not disturb the check for an empty list.
  ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("folder.pdf")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString error;
    EXPECT_EQ(docs::ConvertHtmlToPdf(c.input, c.output, error), 1);
    EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
    EXPECT_TRUE(Outputs().isEmpty()) << Outputs().join(u' ').toStdString();
  }
  // An output that is there already stays as it was when the conversion fails.
  WriteAll(Path(QStringLiteral("kept.pdf")), "earlier");
  QString error;
  EXPECT_EQ(docs::ConvertHtmlToPdf(Path(QStringLiteral("latin1.html")),
                                   Path(QStringLiteral("kept.pdf")), error),
            1);
  EXPECT_EQ(ReadAll(Path(QStringLiteral("kept.pdf"))), QByteArray("earlier"));
  EXPECT_EQ(Outputs(), QStringList{QStringLiteral("kept.pdf")});
}

TEST_F(HtmlToPdfTest, ReadOnlyOutputFolderIsRefused) {
  // Permission bits do not hold root back, so the refusal this test expects would not come.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders";
  const QString input = Write(QStringLiteral("good.html"), QStringLiteral("<p>Text</p>"));
  const QString folder = Path(QStringLiteral("readonly"));
  ASSERT_TRUE(QDir().mkdir(folder));
  // Without the write bit no entry can be created in the folder, while read and execute still let
  // the test list it afterwards.
  ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
  QString error;
  EXPECT_EQ(docs::ConvertHtmlToPdf(input, folder + QStringLiteral("/a.pdf"), error), 1);
  EXPECT_TRUE(error.contains(QLatin1String("cannot be written"))) << error.toStdString();
  EXPECT_TRUE(QDir(folder).isEmpty());
  // The write bit comes back before the temporary folder is cleared: a file inside could not be
  // deleted without it.
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(HtmlToPdfTest, ProgramReportsItsResultAsTheBuildSeesIt) {
  const QString good = Write(QStringLiteral("good.html"), QStringLiteral("<p>Text</p>"));
  const std::string program = WENDREL_HELPER_WENDREL_HTMLTOPDF;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;  // on stderr
    bool output;
  };
  const std::string out = Path(QStringLiteral("out.pdf")).toStdString();
  const Case cases[] = {
      {"done", {good.toStdString(), out}, 0, "", true},
      {"missing input",
       {Path(QStringLiteral("missing.html")).toStdString(), out},
       1,
       "missing.html: no such file",
       false},
      {"unwritable output",
       {good.toStdString(), Path(QStringLiteral("no/out.pdf")).toStdString()},
       1,
       "no/out.pdf: cannot be written",
       false},
      {"no arguments", {}, 1, "usage: wendrel_htmltopdf <input.html> <output.pdf>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves out.pdf behind; without this removal the failing cases after it would
    // find that file and seem to have produced output.
    QFile::remove(QString::fromStdString(out));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    platform::testing::Child child(argv);
    ASSERT_TRUE(child.started());
    const platform::testing::ChildResult result = child.Wait();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // The message need only occur somewhere in stderr. The empty one of the "done" case is found
    // in any text, so that case does not demand a silent run.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(QFile::exists(QString::fromStdString(out)), c.output);
  }
}

// The four documents of an installation, as the build made them, and a picture of each of their
// pages for a reviewer.
TEST(BuiltDocumentsTest, EachIsAPdfWithTheTitleOfItsSource) {
  const char* const names[] = {"Manual_Ostrel_enu", "Manual_Ostrel_DEU", "Helpdesk_enu",
                               "Helpdesk_DEU"};
  QDir().mkpath(QStringLiteral(DOCS_SCREENSHOT_DIR));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const QString base = QString::fromLatin1(name);
    const QByteArray pdf = ReadAll(QStringLiteral(DOCS_BUILT_FOLDER "/%1.pdf").arg(base));
    ASSERT_TRUE(pdf.startsWith("%PDF-"));
    QString error;
    // The source is laid out afresh and the built PDF is held against it, so a PDF whose title or
    // page count no longer fits its source fails.
    const auto source =
        docs::PagedDocument::Load(QStringLiteral(DOCS_SOURCE_FOLDER "/%1.html").arg(base), error);
    ASSERT_TRUE(source) << error.toStdString();
    // Title falls back to the file name, so a title that differs from it shows that the document
    // sets its own.
    EXPECT_NE(source->Title(), base);  // a <title> of its own
    EXPECT_EQ(PdfInfoString(pdf, "Title"), source->Title());
    EXPECT_EQ(PdfPageCount(pdf), source->PageCount());
    if (base.startsWith(QLatin1String("Manual"))) {
      EXPECT_GE(source->PageCount(), 3);
    }
    // Pages are indexed from 0 but the pictures are numbered from 1: index 0 is saved as
    // "_page1.png". The expected size must use the same 96 dpi as the rendering.
    for (int index = 0; index < source->PageCount(); ++index) {
      const QImage page = source->RenderPage(index, 96);
      EXPECT_EQ(page.size(), docs::DocumentPageLayout().fullRectPixels(96).size());
      EXPECT_TRUE(
          page.save(QStringLiteral(DOCS_SCREENSHOT_DIR "/%1_page%2.png").arg(base).arg(index + 1)));
    }
  }
}

}  // namespace
