/*
 * Loads test rows from WMI, owns them, and answers searches over them and further lookups in the
 * same namespace. LoadFromWMI runs a query and turns each instance into a CTestInfo numbered by
 * its position; the search methods then scan those rows and hand out pointers that the list keeps
 * owning. Texts that go into a WQL query are first checked by FitsIntoQuery, as they are pasted
 * between quotes. Each load or lookup opens its own CCWMIAccess and follows the same order:
 * connect, execute, reset the enumerator, then read.
 */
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

// On false the query is left untouched, so the result must be checked before use. With
// selected_only the %3 place becomes "AND Selected = 'true' " in front of the language condition,
// otherwise it vanishes. All four texts go into one arg() call, which replaces the places in a
// single pass, so a "%1" inside a value is not taken for a place.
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

// Appends to the rows already in the list, while the numbering starts at 0 in every call. On an
// error the rows appended so far stay in the list.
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
  // The reset leaves the first instance current, so the loop reads before it moves on.
  for (int count = 0;; ++count) {
    hr = access.BeginPropertyEnumeration();
    if (HRF(hr, "objAccess.BeginPropertyEnumeration()"))
      return hr;
    // The row belongs to this pass until Append takes it; a failed Init discards it.
    auto row = std::make_unique<CTestInfo>();
    hr = row->Init(count, par_WMIClass, access);
    if (HRF(hr, "pTestInfo->Init(%d, %s, objAccess)", count, par_WMIClass))
      return hr;
    Append(std::move(row));
    hr = access.EndPropertyEnumeration();
    if (HRF(hr, "objAccess.EndPropertyEnumeration()"))
      return hr;
    // A failed step to the next instance is taken as the end of the result. What is returned is
    // then the success of EndPropertyEnumeration, not the code of that step.
    if (FAILED(access.GetNextWMIInstanceInEnumerator()))
      return hr;
  }
}

// With several rows of the same tool the first in list order wins. The pointer stays owned by the
// list.
CTestInfo* CTestInfoList::SearchElementByToolName(const QString& par_ToolName) const {
  for (const auto& row : m_rows) {
    if (row->GetToolName() == par_ToolName)
      return row.get();
  }
  return nullptr;
}

// Takes the name from the instance the access currently stands on. A failed read, a value that is
// not text and an empty name all give nullptr, so an unnamed instance never matches a row with an
// empty tool name.
CTestInfo* CTestInfoList::SearchElementByToolName(CCWMIAccess& access) const {
  platform::com::ComVariant value;
  if (FAILED(access.GetProperty("ToolName", &value)) || value.vt != VT_BSTR ||
      value.bstrVal == nullptr)
    return nullptr;
  const QString name = QString::fromWCharArray(value.bstrVal);
  return name.isEmpty() ? nullptr : SearchElementByToolName(name);
}

// Compares the stored index, not the position in m_rows; if an index occurs twice, the first row
// is returned.
CTestInfo* CTestInfoList::GetItem(int number) const {
  for (const auto& row : m_rows) {
    if (row->ListIndex() == number)
      return row.get();
  }
  return nullptr;
}

// Uses the first row of the same tool as a cache. If that row has an area, it is copied; otherwise
// WMI is asked and the answer is stored in both rows, so the next row of this tool needs no query.
// An empty answer is not remembered as such, and the next call asks again.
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

// Reads the property from the first instance only. The || chain keeps the calls in order and stops
// at the first failure; that, like a value that is not text, gives an empty string.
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

namespace {

// Each instance of the query in root\QEVV1 in turn, until `take` answers true.
template <class Take>
void WalkQuery(const QByteArray& query, Take take) {
  CCWMIAccess access(CCLibRevision::kNewer);
  if (FAILED(access.ConnectToNamespace(kNamespace)) ||
      FAILED(access.ExecuteQuery(query.constData())) ||
      FAILED(access.ResetInstanceEnumerator()))
    return;
  // Runs take once before the first move, so take has to check its own property reads. Both
  // callers here do so and pass over an instance that gives no usable value.
  do {
    if (take(access))
      return;
  } while (SUCCEEDED(access.GetNextWMIInstanceInEnumerator()));
}

std::vector<LONG> IdsOf(const QByteArray& query) {
  std::vector<LONG> ids;
  // Answering false each time makes the walk go through all instances. The IDs are collected
  // first, so this access is closed before the caller starts its next query.
  WalkQuery(query, [&](CCWMIAccess& access) {
    platform::com::ComVariant value;
    if (SUCCEEDED(access.GetProperty("ID", &value)) && value.vt == VT_I4)
      ids.push_back(value.lVal);
    return false;
  });
  return ids;
}

}  // namespace

// Follows the associations from test to result to finding and returns the first text for the code
// that is not blank; without one, or for a name unfit for a query, the result is empty. The IDs
// pasted into the inner queries are numbers and need no check.
QString CTestInfoList::GetFindingText(const QString& test_name, ULONG error_code) {
  if (test_name.isEmpty() || !FitsIntoQuery(test_name))
    return QString();
  // The single tests of the test, their results, and the findings of each result.
  const QByteArray tests =
      QStringLiteral("SELECT ID FROM CKwo_SingleTest WHERE TestName = '%1' ").arg(test_name).toUtf8();
  for (LONG test : IdsOf(tests)) {
    const QByteArray results =
        "ASSOCIATORS OF {CKwo_SingleTest.ID=\"" + QByteArray::number(test) +
        "\"} WHERE AssocClass = CKWO_ManagedSingleTestResult";
    for (LONG result : IdsOf(results)) {
      const QByteArray findings = "ASSOCIATORS OF {CKwo_SingleTestResult.ID=\"" +
                                  QByteArray::number(result) +
                                  "\"} WHERE AssocClass = CKwo_ManagedSingleTestError";
      QString text;
      WalkQuery(findings, [&](CCWMIAccess& access) {
        platform::com::ComVariant code, written;
        // The code arrives as a signed number and is compared as unsigned: -2147467259 matches
        // 0x80004005.
        if (FAILED(access.GetProperty("ErrorCode", &code)) || code.vt != VT_I4 ||
            static_cast<ULONG>(code.lVal) != error_code)
          return false;
        if (SUCCEEDED(access.GetProperty("ErrorText", &written)) && written.vt == VT_BSTR &&
            written.bstrVal != nullptr)
          text = QString::fromWCharArray(written.bstrVal).trimmed();
        // A blank text does not end the walk, so a later finding with the same code can still
        // supply one.
        return !text.isEmpty();
      });
      if (!text.isEmpty())
        return text;
    }
  }
  return QString();
}

// Rows named KrellinResult are left out even when they report a problem: of three problem rows
// with one of that name, two are counted.
int CTestInfoList::GetAmountOfRealFailed() const {
  int count = 0;
  for (const auto& row : m_rows) {
    if (row->GetTestName() != QLatin1String("KrellinResult") && row->Result() == kResultProblem)
      ++count;
  }
  return count;
}

// Each row is a separate heap object, so the returned reference and pointers handed out earlier
// stay valid when the vector grows.
CTestInfo& CTestInfoList::Append(std::unique_ptr<CTestInfo> row) {
  m_rows.push_back(std::move(row));
  return *m_rows.back();
}

}  // namespace ostrel
