// The texts of the program's pages that the documents quote: the German documents quote them as
// the German pages show them, taken from the program's texts in both languages.
#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTextDocumentFragment>

namespace {

// The program's texts of one language by number ("N=text" lines; "#" begins a comment).
QMap<int, QString> ProgramTexts(const char* language) {
  QMap<int, QString> texts;
  QFile file(QStringLiteral(OSTREL_RESOURCES_DIR "/%1/strings.txt").arg(language));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw);
    const qsizetype equals = line.indexOf(u'=');
    bool number = false;
    const int id = line.left(equals).toInt(&number);
    if (!line.startsWith(u'#') && equals > 0 && number)
      texts.insert(id, line.mid(equals + 1).trimmed());
  }
  return texts;
}

// What a document says, without its markup, every run of blanks and line ends one blank.
QString DocumentText(const QString& name) {
  QFile file(QStringLiteral(DOCS_SOURCE_FOLDER "/%1.html").arg(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  const QString text = QTextDocumentFragment::fromHtml(QString::fromUtf8(file.readAll())).toPlainText();
  return text.simplified();
}

bool Quotes(const QString& document, const QString& text) {
  // A whole text, not a part of a longer word ("Model" in "Modell").
  const QRegularExpression quoted(QStringLiteral("(?<!\\w)") + QRegularExpression::escape(text) +
                                  QStringLiteral("(?!\\w)"));
  return document.contains(quoted);
}

// No screen text stands in English in a German document, and every screen text the English
// document quotes stands in the German one in the German pages' words.
TEST(DocumentTextsTest, GermanDocumentsQuoteTheGermanPagesTexts) {
  const QMap<int, QString> english = ProgramTexts("ENU");
  const QMap<int, QString> german = ProgramTexts("DEU");
  ASSERT_GT(english.size(), 100);
  ASSERT_EQ(german.keys(), english.keys()) << "the German texts are not those of the program";
  const struct {
    const char* english;
    const char* german;
  } documents[] = {{"Manual_Ostrel_enu", "Manual_Ostrel_DEU"}, {"Helpdesk_enu", "Helpdesk_DEU"}};
  int compared = 0;
  for (const auto& d : documents) {
    SCOPED_TRACE(d.german);
    const QString in_english = DocumentText(QString::fromLatin1(d.english));
    const QString in_german = DocumentText(QString::fromLatin1(d.german));
    ASSERT_FALSE(in_german.isEmpty());
    for (auto it = english.cbegin(); it != english.cend(); ++it) {
      const QString& own = german[it.key()];
      // Short words and texts both languages share say nothing of the language.
      if (it.value() == own || it.value().size() < 4)
        continue;
      EXPECT_FALSE(Quotes(in_german, it.value()))
          << it.key() << " in English: " << it.value().toStdString() << " (the pages show "
          << own.toStdString() << ")";
      if (Quotes(in_english, it.value())) {
        ++compared;
        EXPECT_TRUE(Quotes(in_german, own))
            << it.key() << " " << it.value().toStdString() << " -> " << own.toStdString();
      }
    }
  }
  // The result page's groups, its headlines and its link lines at least.
  EXPECT_GE(compared, 10);
}

}  // namespace
