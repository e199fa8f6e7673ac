#include "ostrel/Pages.h"

#include <QDialog>
#include <QDir>
#include <QVBoxLayout>

#include "ostrel/CTabNavigation.h"
#include "ostrel/Program.h"
#include "ostrel/ServiceStop.h"
#include "ostrel/TabHome.h"

namespace ostrel {

namespace {

QLabel* PlaceholderLabel(QWidget* window, const QString& text) {
  auto* layout = new QVBoxLayout(window);
  auto* label = new QLabel(text, window);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  QPalette colours = window->palette();
  colours.setColor(QPalette::Window, Qt::white);
  window->setPalette(colours);
  return label;
}

}  // namespace

PageSet::PageSet()
    : test_run(std::make_unique<CTabTestRun>()),
      result(std::make_unique<CTabResult>()),
      home(std::make_unique<TabHome>()),
      test_selection(std::make_unique<TabTestSelection>()),
      waiting(std::make_unique<TabWaiting>()) {}

PageSet::~PageSet() = default;

void TabTestSelection::Build(QWidget* window) {
  m_label = PlaceholderLabel(window, QStringLiteral("Test selection: not built yet"));
}

void TabTestSelection::LoadConfigAndHelp(const QString& suite_file, const QString& suite_name, bool,
                                         bool select_all) {
  m_sSuiteFile = suite_file;
  m_sSuiteName = suite_name;
  m_bSelectAll = select_all;
  if (m_label != nullptr)
    m_label->setText(
        QStringLiteral("Test selection (%1, %2): not built yet").arg(suite_name, suite_file));
}

void TabTestSelection::OnBnClickedBstart() {
  ++m_nStarts;
}

void TabTestSelection::OnBnClickedBlastresult() {
  ++m_nLastResults;
}

void TabTestSelection::SaveConfig() {
  ++m_nSaves;
}

void CTabTestRun::Build(QWidget* window) {
  PlaceholderLabel(window, QStringLiteral("Test run: not built yet"));
}

void CTabTestRun::OnBnClickedBcancel() {
  ++m_nCancels;
}

QWidget* TabWaiting::MakeWindow(QWidget* parent) {
  auto* window = new QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
  window->setWindowTitle(QString::fromLatin1(kCaption));
  return window;
}

void TabWaiting::Build(QWidget* window) {
  auto* layout = new QVBoxLayout(window);
  m_headlineLabel = new QLabel(window);
  QFont bold = m_headlineLabel->font();
  bold.setBold(true);
  m_headlineLabel->setFont(bold);
  m_messageLabel = new QLabel(window);
  m_messageLabel->setWordWrap(true);
  layout->addWidget(m_headlineLabel);
  layout->addWidget(m_messageLabel);
}

void TabWaiting::OnDestroy() {
  m_headlineLabel = nullptr;
  m_messageLabel = nullptr;
}

void TabWaiting::ShowWaiting(const QString& headline, const QString& message) {
  m_headline = headline;
  if (m_headlineLabel != nullptr) {
    m_headlineLabel->setText(headline.trimmed());
    m_messageLabel->setText(message);
  }
}

}  // namespace ostrel
