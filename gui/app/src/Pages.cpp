#include "ostrel/Pages.h"

#include <QDir>
#include <QVBoxLayout>

#include "ostrel/CTabNavigation.h"
#include "ostrel/CTestInfoList.h"
#include "ostrel/PageSupport.h"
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
      waiting(std::make_unique<TabWaiting>()) {
  test_run->Attach(this);
  test_selection->Attach(this);
}

PageSet::~PageSet() = default;

void CTabResult::Build(QWidget* window) {
  m_label = PlaceholderLabel(window, QStringLiteral("Result: not built yet"));
}

HRESULT CTabResult::Load() {
  CTestInfoList rows;
  HRESULT hr = S_OK;
  {
    ScopedComApartment com;
    hr = rows.LoadFromWMI("SELECT * FROM CKWO_TestInfo ", kClassTestInfo);
  }
  m_bLoaded = true;
  if (m_label != nullptr)
    m_label->setText(QStringLiteral("Result: not built yet (%1 tests, %2 with problems)")
                         .arg(rows.size())
                         .arg(rows.GetAmountOfRealFailed()));
  return hr;
}

bool CTabResult::LastResultsAvailable() {
  ScopedComApartment com;
  CTestInfoList rows;
  return SUCCEEDED(rows.LoadFromWMI("SELECT * FROM CKWO_TestInfo ", kClassTestInfo)) &&
         !rows.empty();
}

QString CInventory::LoadInventory(bool) {
  return QDir(Program().HtmlFolder())
      .filePath(QStringLiteral("ComputerDetails_%1.html").arg(Program().language));
}

}  // namespace ostrel
