// Laying an HTML document out in A4 pages and painting them into a PDF or a picture.
#include "docs/HtmlToPdf.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

namespace docs {

namespace {

// The document is laid out in pixels of this resolution, whatever device it is painted on.
constexpr int kLayoutDpi = 96;
// Affects only the painting: PaintPage scales the finished layout by 1200 / 96 = 12.5, so line and
// page breaks stay the same.
constexpr int kPdfDpi = 1200;
constexpr double kMetresPerInch = 0.0254;

QPageLayout WholePage() {
  return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF());
}

// Fonts given in points take their pixel size from this value; 96 dpi gives 96 / 0.0254 = 3779.5,
// stored as 3780.
void SetResolution(QImage& image, int dpi) {
  const int dots_per_metre = qRound(dpi / kMetresPerInch);
  image.setDotsPerMeterX(dots_per_metre);
  image.setDotsPerMeterY(dots_per_metre);
}

// The layout's metrics: a device of kLayoutDpi, so that the pages come out the same on every
// screen and printer.
QImage& LayoutDevice() {
  // Static because a document's layout keeps a pointer to the device, which therefore has to
  // outlive every document.
  static QImage device = [] {
    QImage image(1, 1, QImage::Format_RGB32);
    SetResolution(image, kLayoutDpi);
    return image;
  }();
  return device;
}

// Returns false with error set at the first failure. A directory is turned away before it is
// opened.
bool ReadUtf8(const QString& path, QString& text, QString& error) {
  if (!QFileInfo(path).isFile()) {
    error = QStringLiteral("%1: no such file").arg(path);
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("%1: cannot be read (%2)").arg(path, file.errorString());
    return false;
  }
  const QByteArray bytes = file.readAll();
  // readAll returns what it got even when reading broke off, so the error is asked for separately.
  if (file.error() != QFileDevice::NoError) {
    error = QStringLiteral("%1: cannot be read (%2)").arg(path, file.errorString());
    return false;
  }
  QStringDecoder decoder(QStringDecoder::Utf8);
  text = decoder(bytes);
  // Known only after the bytes have gone through the decoder; by then text is already filled, so
  // callers have to heed the result.
  if (decoder.hasError()) {
    error = QStringLiteral("%1: is not UTF-8 text").arg(path);
    return false;
  }
  return true;
}

}  // namespace

QPageLayout DocumentPageLayout() {
  return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                     QPageLayout::Millimeter);
}

std::unique_ptr<PagedDocument> PagedDocument::Load(const QString& path, QString& error) {
  QString html;
  if (!ReadUtf8(path, html, error))
    return nullptr;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<PagedDocument> paged(new PagedDocument);
  QTextDocument& document = paged->m_document;
  // Set before there is any content, so that all text is measured at the layout resolution.
  document.documentLayout()->setPaintDevice(&LayoutDevice());
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(10);
  document.setDefaultFont(font);
  // Style sheets and pictures are found beside the file.
  const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
  // Has to come before setHtml, which resolves relative names while it parses.
  document.setBaseUrl(url.adjusted(QUrl::RemoveFilename));
  document.setMetaInformation(QTextDocument::DocumentUrl, url.toString());
  document.setHtml(html);
  // The page size splits the text into pages: A4 less the margins is 170 x 257 mm, some 642 x 971
  // layout pixels.
  document.setPageSize(DocumentPageLayout().paintRectPixels(kLayoutDpi).size());
  paged->m_title = document.metaInformation(QTextDocument::DocumentTitle).trimmed();
  // A title of nothing but spaces is empty after trimming and counts as missing.
  if (paged->m_title.isEmpty())
    paged->m_title = QFileInfo(path).completeBaseName();
  return paged;
}

int PagedDocument::PageCount() const {
  return m_document.pageCount();
}

// The document is one long strip of pages. The page wanted is shifted up to the top of the body,
// clipped to its own height and scaled from layout to device pixels. The index is not checked
// against PageCount().
void PagedDocument::PaintPage(QPainter& painter, int index, int dpi) const {
  const QPageLayout layout = DocumentPageLayout();
  const QRect body = layout.paintRectPixels(dpi);
  const QRect page = layout.fullRectPixels(dpi);
  const QSizeF size = m_document.pageSize();
  const qreal scale = qreal(dpi) / kLayoutDpi;

  painter.save();
  // Before the scaling, because the body's corner is already in device pixels.
  painter.translate(body.topLeft());
  painter.scale(scale, scale);
  // With pages 971 high, index 2 starts at 1942 in the strip.
  const QRectF view(0, index * size.height(), size.width(), size.height());
  painter.translate(0, -view.top());
  painter.setClipRect(view);
  QAbstractTextDocumentLayout::PaintContext context;
  // Lets the layout skip blocks outside the page; the painter's clip cuts those that cross its
  // edge.
  context.clip = view;
  // Otherwise the text would take the application's palette, which may be light on dark.
  context.palette.setColor(QPalette::Text, Qt::black);
  m_document.documentLayout()->draw(&painter, context);
  painter.restore();

  // The page number, centred in the bottom margin.
  painter.save();
  QFont font = m_document.defaultFont();
  // The scaling has been undone, so the size in points depends on the device's own resolution,
  // which has to match dpi.
  font.setPointSizeF(8);
  painter.setFont(font);
  painter.setPen(Qt::darkGray);
  const QRect footer(body.left(), body.bottom(), body.width(), page.bottom() - body.bottom());
  painter.drawText(footer, Qt::AlignCenter,
                   QStringLiteral("%1 / %2").arg(index + 1).arg(PageCount()));
  painter.restore();
}

QImage PagedDocument::RenderPage(int index, int dpi) const {
  QImage image(DocumentPageLayout().fullRectPixels(dpi).size(), QImage::Format_RGB32);
  // Before the painter starts, so that the footer's font comes out right for dpi.
  SetResolution(image, dpi);
  // A new QImage holds undefined pixels.
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  PaintPage(painter, index, dpi);
  return image;
}

int ConvertHtmlToPdf(const QString& input, const QString& output, QString& error) {
  const std::unique_ptr<PagedDocument> document = PagedDocument::Load(input, error);
  if (!document)
    return 1;
  // A temporary file beside the output, renamed over it only when the PDF is complete.
  QSaveFile file(output);
  if (!file.open(QIODevice::WriteOnly)) {
    error = QStringLiteral("%1: cannot be written (%2)").arg(output, file.errorString());
    return 1;
  }
  {
    // Writes into file, so the block ends the writer's life before the commit.
    QPdfWriter writer(&file);
    // The margins are the document's own: the writer's device is the whole sheet.
    writer.setPageLayout(WholePage());
    // Has to equal the dpi passed to PaintPage, or the pages come out in the wrong size.
    writer.setResolution(kPdfDpi);
    writer.setTitle(document->Title());
    writer.setCreator(QStringLiteral("Wendrel"));
    QPainter painter;
    if (!painter.begin(&writer)) {
      error = QStringLiteral("%1: the PDF could not be started").arg(output);
      // Drops the temporary file, so an existing output stays as it was.
      file.cancelWriting();
      return 1;
    }
    for (int index = 0; index < document->PageCount(); ++index) {
      // Starting the painter already opened the first page; a call before it would leave an empty
      // sheet in front.
      if (index > 0)
        writer.newPage();
      document->PaintPage(painter, index, kPdfDpi);
    }
    // Finishes the PDF's data, which has to be in the file before the commit.
    painter.end();
  }
  // Also fails when an earlier write failed, for instance on a full disk; the output is then left
  // alone.
  if (!file.commit()) {
    error = QStringLiteral("%1: cannot be written (%2)").arg(output, file.errorString());
    return 1;
  }
  return 0;
}

}  // namespace docs
