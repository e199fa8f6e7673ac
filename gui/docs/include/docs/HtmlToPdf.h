// The documents an installation carries as PDF (the manual, the helpdesk sheet) are written in
// HTML and converted at build time: an HTML file is laid out in A4 pages and printed to a PDF
// with its <title> as the document's title. Needs a QGuiApplication.
#pragma once

#include <QImage>
#include <QPageLayout>
#include <QString>
#include <QTextDocument>

#include <memory>

class QPainter;

namespace docs {

// The pages: A4 portrait with 20 mm margins; the page number sits in the bottom margin.
QPageLayout DocumentPageLayout();

// An HTML file laid out in pages of DocumentPageLayout().
class PagedDocument {
 public:
  // Reads `path` (UTF-8); null with `error` set when it cannot be read or is not UTF-8.
  static std::unique_ptr<PagedDocument> Load(const QString& path, QString& error);

  // The <title>; the file's base name when the document has none.
  QString Title() const { return m_title; }
  int PageCount() const;

  // Paints page `index` (from 0) on `painter`, whose device shows the whole page at `dpi`.
  void PaintPage(QPainter& painter, int index, int dpi) const;
  // The whole page `index` as a picture at `dpi` (white paper).
  QImage RenderPage(int index, int dpi) const;

 private:
  PagedDocument() = default;

  QTextDocument m_document;
  QString m_title;
};

// Converts `input` into the PDF `output`, which is written under a temporary name and only
// renamed into place once complete. 0 when done; 1 with `error` set, and no `output` made or
// changed, when the input cannot be read or the output cannot be written.
int ConvertHtmlToPdf(const QString& input, const QString& output, QString& error);

}  // namespace docs
