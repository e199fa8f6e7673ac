// The ordered rows of a suite run. Rows are only appended, never reordered or removed one by
// one, so a row a page holds stays valid until the list is emptied. The list carries the lock
// that whoever reads or changes it or its rows holds; the list never takes it itself.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel/CTestInfo.h"
#include "platform/types.h"

class CCWMIAccess;

namespace ostrel {

class CTestInfoList {
 public:
  CTestInfoList() = default;
  CTestInfoList(const CTestInfoList&) = delete;
  CTestInfoList& operator=(const CTestInfoList&) = delete;

  // Destroys all rows.
  void MakeEmpty() { m_rows.clear(); }
  // One row per instance of the query in root\QEVV1, numbered from 0; the first failing step
  // ends the load (a query without instances fails) and rows appended before it stay.
  HRESULT LoadFromWMI(const char* par_sQuery, const char* par_WMIClass);

  // The first row whose tool name equals the text exactly; null when there is none.
  CTestInfo* SearchElementByToolName(const QString& par_ToolName) const;
  // By the ToolName of the access object's current instance; null when it cannot be read or
  // is empty.
  CTestInfo* SearchElementByToolName(CCWMIAccess& access) const;
  // The first row whose list number is `number`, or null.
  CTestInfo* GetItem(int number) const;
  // The test area of the row's tool: from the first row of that tool, else from the suite
  // configuration in the program language; stored in both rows.
  QString GetAndSetTestAreaByToolName(CTestInfo& row);
  // The string property of the first instance of the query in root\QEVV1; empty on any failure.
  static QString GetStringPropertyFromWMIQuery(const char* par_Query, const char* par_Property);
  // The query of a suite's configuration rows in a language (only the selected ones when
  // `selected_only`); false when a value would not fit between the query's quotes.
  static bool SuiteConfigQuery(const QString& suite, const QString& config_file,
                               const QString& language, bool selected_only, QByteArray* query);
  // The text that the tool wrote with its finding `error_code` in the records of its test
  // `test_name` (the first of its single tests, results and findings that has it); empty when
  // none does.
  static QString GetFindingText(const QString& test_name, ULONG error_code);
  // Rows that found a problem, without the device status summary row.
  int GetAmountOfRealFailed() const;

  // Takes the row over at the end.
  CTestInfo& Append(std::unique_ptr<CTestInfo> row);
  std::size_t size() const { return m_rows.size(); }
  bool empty() const { return m_rows.empty(); }
  CTestInfo& at(std::size_t position) const { return *m_rows.at(position); }

  // The list's lock (recursive, as a critical section is).
  std::recursive_mutex& Lock() { return m_lock; }

 private:
  std::vector<std::unique_ptr<CTestInfo>> m_rows;
  std::recursive_mutex m_lock;
};

}  // namespace ostrel
