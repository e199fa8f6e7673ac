/*
 * Shows a usage text in a dialog with an information icon and an OK button. The text is split into
 * lines, and ParseOptionLine tells option lines from plain ones; options fill a two-column grid,
 * plain lines are gathered into labels above and below it.
 */
#include "ostrel/UsageBox.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <optional>

namespace ostrel {

namespace {

struct OptionLine {
  QString option;
  QString description;
};

// "  option<tabs>: description": the tabs only lined the descriptions up.
std::optional<OptionLine> ParseOptionLine(const QString& line) {
  if (!line.startsWith(QLatin1String("  ")))
    return std::nullopt;
  const qsizetype tab = line.indexOf(u'\t');
  if (tab < 0)
    return std::nullopt;
  qsizetype rest = tab;
  while (rest < line.size() && line[rest] == u'\t')
    ++rest;
  // For "  /LOG<tab><tab>: text" the first tab is at 6 and rest is 8, so the option is "/LOG" and
  // the description ": text", its colon kept.
  return OptionLine{line.mid(2, tab - 2), line.mid(rest)};
}

QLabel* OneLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps angle brackets in the usage text from being read as markup; line breaks in
  // joined lines still show.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  return label;
}

}  // namespace

UsageBox::UsageBox(const QString& text, const QString& caption, QWidget* owner) : QDialog(owner) {
  setWindowTitle(caption);
  auto* outer = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(
      style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(size, size));
  outer->addWidget(icon, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  outer->addLayout(column);

  QStringList lines = text.split(u'\n');
  if (!lines.isEmpty() && lines.back().isEmpty())
    lines.pop_back();
  QStringList head;
  QGridLayout* options = nullptr;
  for (const QString& line : lines) {
    const std::optional<OptionLine> parsed = ParseOptionLine(line);
    if (!parsed) {
      // Plain lines met after the grid exists wait for the label below it, so one standing between
      // two options is shown after all of them.
      head << line;
      continue;
    }
    if (options == nullptr) {
      // The lines before the first option line, the blank one that ends them included.
      column->addWidget(OneLine(head.join(u'\n'), this));
      head.clear();
      options = new QGridLayout;
      options->setHorizontalSpacing(fontMetrics().horizontalAdvance(QStringLiteral("  ")));
      options->setVerticalSpacing(0);
      // The left margin stands in for the two leading spaces that ParseOptionLine cut off.
      options->setContentsMargins(fontMetrics().horizontalAdvance(QStringLiteral("  ")), 0, 0, 0);
      column->addLayout(options);
    }
    // An empty QGridLayout already counts one row, so the first option lands in row 1; row 0 stays
    // empty and takes no height.
    const int row = options->rowCount();
    OptionRow labels{OneLine(parsed->option, this), OneLine(parsed->description, this)};
    options->addWidget(labels.option, row, 0);
    options->addWidget(labels.description, row, 1);
    m_rows.push_back(labels);
  }
  if (!head.isEmpty())
    column->addWidget(OneLine(head.join(u'\n'), this));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  column->addWidget(buttons);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace ostrel
