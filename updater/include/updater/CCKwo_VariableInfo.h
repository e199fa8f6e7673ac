// The variables of an update description and the expansion of its path texts through them.
#pragma once

#include <memory>
#include <string>

#include "updater/DescriptionDocument.h"
#include "updater/variables.h"

namespace novrel {

// The file of a description name: a name that holds a folder separator is used as it is, a bare
// name lies in the updater's folder.
std::string LocateDescription(const std::string& file_name);

class CCKwo_VariableInfo {
 public:
  // 1 valid (loaded, at least one Variable), 2 invalid.
  int Initialize(const std::string& file_name);
  // The same on a document that is already loaded (the update reader's own).
  int Initialize(std::shared_ptr<DescriptionDocument> document);
  int GetState() const { return m_nState; }
  std::shared_ptr<DescriptionDocument> GetDocument() const { return m_pDOMVariableInfo; }

  // The Value (Type) of the first Variable of that Name; empty when there is none.
  std::string GetValueByName(const std::string& name) const;
  std::string GetTypeByName(const std::string& name) const;
  // False (and traced) when a reference names no variable, a registry value cannot be read or
  // the variables refer to each other endlessly: a path never silently loses a part.
  bool ExpandVariables(const std::string& text, std::string& out) const;
  // The registry string at "ROOT\key path\value name" (references to variables in it resolved
  // first); empty when it cannot be read.
  std::string ReadRegistryValue(const std::string& path) const;

 private:
  bool Exists(const std::string& name) const;
  VariableLookup Lookup() const;

  std::shared_ptr<DescriptionDocument> m_pDOMVariableInfo;
  int m_nState = 0;
};

}  // namespace novrel
