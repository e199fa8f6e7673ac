// The computer details report: an HTML page written from root\cimv2 into the program's private
// working folder, beside copies of the style sheets, pictures and scripts it uses.
#pragma once

#include <QString>

#include <cstdint>

class CCWMIAccess;

namespace ostrel {

class CInventory {
 public:
  CInventory();
  virtual ~CInventory();
  CInventory(const CInventory&) = delete;
  CInventory& operator=(const CInventory&) = delete;

  // Writes "Inventory.html" unless it exists and force is clear; its full path when the folder
  // is the user's own, also when the report could not be written.
  QString LoadInventory(bool force);
  // Whether the last LoadInventory left a report to show (written, or an earlier one kept),
  // and why not.
  bool ReportWritten() const { return m_bWritten; }
  const QString& Failure() const { return m_sFailure; }
  // The working folder with its assets (copied again with force); empty when the folder is not
  // the user's own private folder and cannot be made so.
  QString PrepareTempFolder(bool force);
  // Copies the plain files of `source` that match `pattern` into `target`.
  bool CopyFiles(const QString& pattern, const QString& source, const QString& target);

  // A property of the current instance as display text: strings as they are, 32-bit integers
  // in decimal, null or unreadable values empty.
  QString GetStringWMIProperty(const char* name, CCWMIAccess& access);
  // A property as a number: 0 when unreadable, -1 for null or an unknown type. With
  // as_unsigned a 32-bit integer counts from 0 to 4294967295 (a size never is negative).
  std::int64_t GetIntWMIProperty(const char* name, CCWMIAccess& access, bool as_unsigned = false);

  QString FormatClassRow(int rows, const char* icon, unsigned heading);
  QString FormatPropertyRow(unsigned label, const QString& value, const QString& unit = QString());
  int CountInstances(CCWMIAccess& access);

 private:
  bool m_bWritten = false;
  QString m_sFailure;
};

// The program's one report object.
CInventory& Inventory();

// The text with &, <, > and " replaced by their character references.
QString HtmlEscaped(const QString& text);

}  // namespace ostrel
