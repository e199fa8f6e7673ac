// The two resource roots and the string tables below them.
#include "gui/controls/Resources.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace gui::controls {

namespace {

// Shared by the whole process; the fields are read and written only under lock. TextBelow fills
// tables on the first lookup below a root.
struct Roots {
  QMutex lock;
  QString own;
  QString language;
  QHash<QString, QHash<unsigned, QString>> tables;  // by root
};

Roots& TheRoots() {
  static Roots roots;
  return roots;
}

// A backslash before n or t makes a line break or a tab; before another character it yields that
// character, and at the very end of the text it stays.
QString Unescape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) {
      QChar next = text[++i];
      out += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A file that cannot be opened gives an empty table, which TextBelow caches like a full one. A
// repeated id keeps its last text.
QHash<unsigned, QString> ReadTable(const QString& root) {
  QHash<unsigned, QString> table;
  QFile file(root + QStringLiteral("/strings.txt"));
  if (!file.open(QIODevice::ReadOnly))
    return table;
  while (!file.atEnd()) {
    QString line = QString::fromUtf8(file.readLine());
    while (line.endsWith(u'\n') || line.endsWith(u'\r'))
      line.chop(1);
    if (line.isEmpty() || line.startsWith(u'#'))
      continue;
    qsizetype equals = line.indexOf(u'=');
    bool ok = false;
    // Without an equals sign the index is -1 and left() returns the whole line, so the index is
    // tested as well as ok. Only the first sign splits: 2=a=b is id 2 with the text a=b.
    unsigned id = line.left(equals).toUInt(&ok);
    if (equals <= 0 || !ok)
      continue;
    table.insert(id, Unescape(line.mid(equals + 1)));
  }
  return table;
}

// The caller holds the lock, since a first lookup changes tables. An unknown id gives an empty
// text.
QString TextBelow(Roots& roots, const QString& root, unsigned id) {
  if (root.isEmpty())
    return {};
  auto it = roots.tables.find(root);
  if (it == roots.tables.end())
    it = roots.tables.insert(root, ReadTable(root));
  return it->value(id);
}

}  // namespace

void SetOwnResourceRoot(const QString& root) {
  Roots& roots = TheRoots();
  QMutexLocker lock(&roots.lock);
  roots.own = root;
}

void SetLanguageResourceRoot(const QString& root) {
  Roots& roots = TheRoots();
  QMutexLocker lock(&roots.lock);
  roots.language = root;
  roots.tables.remove(root);  // a bundle registered again may hold other texts
}

QString OwnResourceRoot() {
  Roots& roots = TheRoots();
  QMutexLocker lock(&roots.lock);
  return roots.own;
}

QString LanguageResourceRoot() {
  Roots& roots = TheRoots();
  QMutexLocker lock(&roots.lock);
  return roots.language;
}

// Each getter locks for itself, so the lock is not held while the disk is searched.
QString FindResource(const QString& relative) {
  for (const QString& root : {LanguageResourceRoot(), OwnResourceRoot()}) {
    if (root.isEmpty())
      continue;
    QString path = root + u'/' + relative;
    if (QFile::exists(path))
      return path;
  }
  return {};
}

QPixmap LoadBitmapResource(const QString& name) {
  QString path = FindResource(QStringLiteral("bitmaps/%1.png").arg(name));
  return path.isEmpty() ? QPixmap() : QPixmap(path);
}

QPixmap LoadBitmapResource(int id) {
  return LoadBitmapResource(QString::number(id));
}

// An empty text in the language table counts as missing. The fields are read directly, because the
// getters would lock the same non-recursive mutex again.
QString LoadResourceText(unsigned id) {
  Roots& roots = TheRoots();
  QMutexLocker lock(&roots.lock);
  QString text = TextBelow(roots, roots.language, id);
  return text.isEmpty() ? TextBelow(roots, roots.own, id) : text;
}

}  // namespace gui::controls
