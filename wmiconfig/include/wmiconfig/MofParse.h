// The MOF file scanner of the configuration utility: namespaces, classes, instances and class
// versions, found on the MOF compiler's own tokens and with its own file reading and namespace
// resolution, so that comments, strings and pragmas mean what they mean to the compiler.
// Positions identify tokens; -1 means "not found".
#pragma once

#include <string>
#include <vector>

#include "platform/wmi/lang/mof_tokens.h"

namespace qantel {

struct CMofItem {
  std::string text;
  int position = -1;
  std::string nameSpace;  // classes: the namespace the compiler puts them in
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
  std::string nameSpace;  // the namespace the compiler puts it in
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
  // True when the file and the files it includes were read and scanned; false when one is not
  // a regular file of a bounded size, cannot be opened, begins with a UTF-16 byte order mark,
  // is not MOF text, names a namespace the compiler refuses, or includes itself, and when the
  // file and its includes together go beyond what one compile reads.
  bool Parse(const char* file);

  // The namespace of the class or instance declared at a position, resolved as the compiler
  // resolves it (the compiler's default namespace before any pragma).
  bool NamespaceAt(int position, std::string& nameSpace) const;
  // The first class declared with a version qualifier.
  bool ClassVersionFind(std::string& nameSpace, std::string& className, std::string& version) const;
  // Every class declared with a version qualifier, in file order, those of included files too.
  std::vector<CMofVersionedClass> VersionedClasses() const { return m_versioned; }

  // Namespaces selected by pragmas (resolved), classes and instances of the file itself; the
  // declarations of included files count only for the version check.
  const std::vector<CMofItem>& Namespaces() const { return m_namespaces; }
  const std::vector<CMofItem>& Classes() const { return m_classes; }
  const std::vector<CMofInstance>& Instances() const { return m_instances; }
  const std::vector<CMofItem>& Versions() const { return m_versions; }

 private:
  bool ParseFile(const std::string& file, const std::string& nameSpace, int depth);
  bool Scan(const std::vector<platform::wmi::lang::MofToken>& tokens, const std::string& file,
            std::string nameSpace, int depth);

  std::vector<CMofItem> m_versions;  // positions: the class keyword the version belongs to
  std::vector<CMofItem> m_namespaces;
  std::vector<CMofItem> m_classes;
  std::vector<CMofInstance> m_instances;
  std::vector<CMofVersionedClass> m_versioned;
  std::vector<std::string> m_active;  // files being read, to refuse include cycles
  platform::wmi::lang::MofInputBudget m_budget;  // files, bytes and tokens of one Parse
  int m_nextPosition = 0;
};

}  // namespace qantel
