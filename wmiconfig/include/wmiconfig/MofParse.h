// The MOF file scanner of the configuration utility: namespaces, classes, instances and class
// versions, found on the MOF compiler's own tokens, so that comments and strings are read as
// the compiler reads them. Positions are token indexes; -1 means "not found".
#pragma once

#include <string>
#include <vector>

#include "platform/wmi/lang/mof_tokens.h"

namespace qantel {

struct CMofItem {
  std::string text;
  int position = -1;
};

struct CMofProperty {
  std::string name;
  // As an object path writes it: strings quoted with their backslashes and quotes escaped,
  // numbers, aliases and other words as written.
  std::string value;
};

struct CMofInstance {
  std::string className;
  int position = -1;
  std::string alias;
  std::vector<CMofProperty> properties;
};

struct CMofVersionedClass {
  std::string nameSpace;
  std::string className;
  std::string version;
};

// A text with its backslashes and double quotes escaped, as object paths and MOF strings hold it.
std::string EscapeKeyText(const std::string& text);

class CMofParse {
 public:
  // True when the file was read and scanned; false when it cannot be opened, begins with a
  // UTF-16 byte order mark or is not MOF text at all.
  bool Parse(const char* file);

  // The namespace in force at a position (the first one for positions before it).
  bool NamespaceAt(int position, std::string& nameSpace) const;
  // The first class declared with a version qualifier.
  bool ClassVersionFind(std::string& nameSpace, std::string& className, std::string& version) const;
  // Every class declared with a version qualifier, in file order.
  std::vector<CMofVersionedClass> VersionedClasses() const;

  const std::vector<CMofItem>& Namespaces() const { return m_namespaces; }
  const std::vector<CMofItem>& Classes() const { return m_classes; }
  const std::vector<CMofInstance>& Instances() const { return m_instances; }
  const std::vector<CMofItem>& Versions() const { return m_versions; }

 private:
  void Scan(const std::vector<platform::wmi::lang::MofToken>& tokens);

  std::vector<CMofItem> m_versions;  // positions: the class keyword the version belongs to
  std::vector<CMofItem> m_namespaces;
  std::vector<CMofItem> m_classes;
  std::vector<CMofInstance> m_instances;
};

}  // namespace qantel
