#include "ostrel/CTestInfoList.h"

#include "cclib/CCWMIAccess.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/Program.h"
#include "platform/com/ptr.h"

namespace ostrel {

namespace {

constexpr const char* kNamespace = "root\\QEVV1";

// A value pasted between the quotes of a WQL text: only one without quotes and backslashes,
// so that no value read from an instance can change the query.
bool FitsIntoQuery(const QString& value) {
  return !value.contains(QLatin1Char('\'')) && !value.contains(QLatin1Char('\\'));
}

}  // namespace

bool CTestInfoList::SuiteConfigQuery(const QString& suite, const QString& config_file,
                                     const QString& language, bool selected_only,
                                     QByteArray* query) {
  // Each value ends up between the quotes of the query.
  if (!FitsIntoQuery(suite) || !FitsIntoQuery(config_file) || !FitsIntoQuery(language))
    return false;
  *query = QStringLiteral(
               "SELECT * FROM CKWO_TestSuiteConfig WHERE TestSuite = '%1' AND ConfigFile = "
               "'%2' %3AND Lang = '%4' ")
               .arg(suite, config_file,
                    selected_only ? QStringLiteral("AND Selected = 'true' ") : QString(),
                    language)
               .toUtf8();
  return true;
}

HRESULT CTestInfoList::LoadFromWMI(const char* par_sQuery, const char* par_WMIClass) {
  CCWMIAccess access(CCLibRevision::kNewer);
  HRESULT hr = access.ConnectToNamespace(kNamespace);
  if (HRF(hr, "objAccess.ConnectToNamespace(_T(\"root\\QEVV1\"))"))
    return hr;
  hr = access.ExecuteQuery(par_sQuery);
  if (HRF(hr, "objAccess.ExecuteQuery(%s)", par_sQuery))
    return hr;
  hr = access.ResetInstanceEnumerator();
  if (HRF(hr, "objAccess.ResetInstanceEnumerator()"))
    return hr;
  for (int count = 0;; ++count) {
    hr = access.BeginPropertyEnumeration();
    if (HRF(hr, "objAccess.BeginPropertyEnumeration()"))
      return hr;
    auto row = std::make_unique<CTestInfo>();
    hr = row->Init(count, par_WMIClass, access);
    if (HRF(hr, "pTestInfo->Init(%d, %s, objAccess)", count, par_WMIClass))
      return hr;
    Append(std::move(row));
    hr = access.EndPropertyEnumeration();
    if (HRF(hr, "objAccess.EndPropertyEnumeration()"))
      return hr;
    if (FAILED(access.GetNextWMIInstanceInEnumerator()))
      return hr;
  }
}

CTestInfo* CTestInfoList::SearchElementByToolName(const QString& par_ToolName) const {
  for (const auto& row : m_rows) {
    if (row->GetToolName() == par_ToolName)
      return row.get();
  }
  return nullptr;
}

CTestInfo* CTestInfoList::SearchElementByToolName(CCWMIAccess& access) const {
  platform::com::ComVariant value;
  if (FAILED(access.GetProperty("ToolName", &value)) || value.vt != VT_BSTR ||
      value.bstrVal == nullptr)
    return nullptr;
  const QString name = QString::fromWCharArray(value.bstrVal);
  return name.isEmpty() ? nullptr : SearchElementByToolName(name);
}

CTestInfo* CTestInfoList::GetItem(int number) const {
  for (const auto& row : m_rows) {
    if (row->ListIndex() == number)
      return row.get();
  }
  return nullptr;
}

QString CTestInfoList::GetAndSetTestAreaByToolName(CTestInfo& row) {
  CTestInfo* first = SearchElementByToolName(row.GetToolName());
  QString area = first != nullptr ? first->GetTestArea() : QString();
  if (area.isEmpty()) {
    const QString tool = row.GetToolName();
    const QString language = Program().language;
    if (FitsIntoQuery(tool) && FitsIntoQuery(language)) {
      const QByteArray query =
          QStringLiteral(
              "SELECT TestArea FROM CKWO_TestSuiteConfig WHERE ToolName = '%1' AND "
              "Lang = '%2' ")
              .arg(tool, language)
              .toUtf8();
      area = GetStringPropertyFromWMIQuery(query.constData(), "TestArea");
    }
    if (first != nullptr)
      first->SetTestArea(area);
  }
  row.SetTestArea(area);
  return area;
}

QString CTestInfoList::GetStringPropertyFromWMIQuery(const char* par_Query,
                                                     const char* par_Property) {
  CCWMIAccess access(CCLibRevision::kNewer);
  platform::com::ComVariant value;
  if (HRF(access.ConnectToNamespace(kNamespace),
          "objAccess.ConnectToNamespace(_T(\"root\\QEVV1\"))") ||
      HRF(access.ExecuteQuery(par_Query), "objAccess.ExecuteQuery(%s)", par_Query) ||
      HRF(access.ResetInstanceEnumerator(), "objAccess.ResetInstanceEnumerator()") ||
      HRF(access.GetProperty(par_Property, &value), "objAccess.GetProperty(%s)", par_Property))
    return QString();
  if (value.vt != VT_BSTR || value.bstrVal == nullptr)
    return QString();
  return QString::fromWCharArray(value.bstrVal);
}

int CTestInfoList::GetAmountOfRealFailed() const {
  int count = 0;
  for (const auto& row : m_rows) {
    if (row->GetTestName() != QLatin1String("KrellinResult") && row->Result() == kResultProblem)
      ++count;
  }
  return count;
}

CTestInfo& CTestInfoList::Append(std::unique_ptr<CTestInfo> row) {
  m_rows.push_back(std::move(row));
  return *m_rows.back();
}

}  // namespace ostrel
