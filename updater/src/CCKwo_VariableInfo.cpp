/*
 * Looks up the variables of an XML description by name and expands references to them, or to
 * registry values, within a text. One of the Initialize overloads has to supply the document
 * first; state 1 means it holds variables, 2 that it cannot be used. Lookup wraps the getters as a
 * callback, which ExpandVariables passes on together with ReadRegistryValue. The latter uses the
 * same callback for names inside a key path.
 */
#include "updater/CCKwo_VariableInfo.h"

#include "platform/host_path.h"
#include "platform/registry.h"
#include "trace/CCVeskTrace.h"
#include "updater/Program.h"
#include "updater/variables.h"

namespace novrel {

namespace {

constexpr const char* kVariables = "//OnlineUpdateConfig/Variables/Variable";

// For the name K and the attribute Value the query ends in Variable[@Name=...]/@Value. The name
// goes through XPathLiteral so that a quote in it stays part of the text compared.
std::string ByName(const std::string& name, const char* attribute) {
  return std::string(kVariables) + "[@Name=" + XPathLiteral(name) + "]/@" + attribute;
}

}  // namespace

// A name with a slash or backslash is taken as a path; a bare name such as update.xml is looked
// for in the program's folder.
std::string LocateDescription(const std::string& file_name) {
  if (file_name.find_first_of("/\\") != std::string::npos)
    return platform::HostPath(file_name).string();
  return Program().folder + "/" + file_name;
}

int CCKwo_VariableInfo::Initialize(const std::string& file_name) {
  static constexpr const char* kFn = "CCKwo_VariableInfo::Initialize";
  gg_trace.Trace(3, kFn, "Enter", "", "filename: %s", file_name.c_str());
  std::string text;
  std::shared_ptr<DescriptionDocument> document;
  if (ReadWholeFile(LocateDescription(file_name), text))
    document = DescriptionDocument::Parse(text);
  // The pointer is null both when the file could not be read and when it could not be parsed, so
  // one test covers the two.
  if (!document) {
    gg_trace.Trace(4, kFn, "Internal", "VariableInfoFile not valid.",
                   "m_pDOMVariableInfo->load failed");
    m_nState = 2;
  } else {
    gg_trace.Trace(4, kFn, "Internal", "m_pDOMVariableInfo->load", "(%s) sucessfull",
                   file_name.c_str());
    Initialize(std::move(document));
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%d", m_nState);
  return m_nState;
}

// Accepts a null document, which ends in state 2. So does a document without variables, but that
// one is kept, and the getters then return empty strings.
int CCKwo_VariableInfo::Initialize(std::shared_ptr<DescriptionDocument> document) {
  m_pDOMVariableInfo = std::move(document);
  LONG length = 0;
  ComPtr<IXMLDOMNodeList> nodes;
  if (m_pDOMVariableInfo)
    nodes = m_pDOMVariableInfo->SelectNodes(kVariables);
  if (!nodes || nodes->get_length(&length) != S_OK || length == 0) {
    gg_trace.Trace(1, "CCKwo_VariableInfo::Initialize", "Internal", "VariableInfoFile not valid.",
                   "m_pNodesVariable->length == 0");
    m_nState = 2;
  } else {
    m_nState = 1;
  }
  return m_nState;
}

// A missing variable and an empty value look the same here; Exists tells them apart.
std::string CCKwo_VariableInfo::GetValueByName(const std::string& name) const {
  return m_pDOMVariableInfo ? m_pDOMVariableInfo->SelectText(ByName(name, "Value")) : "";
}

std::string CCKwo_VariableInfo::GetTypeByName(const std::string& name) const {
  return m_pDOMVariableInfo ? m_pDOMVariableInfo->SelectText(ByName(name, "Type")) : "";
}

bool CCKwo_VariableInfo::Exists(const std::string& name) const {
  if (!m_pDOMVariableInfo)
    return false;
  ComPtr<IXMLDOMNodeList> nodes = m_pDOMVariableInfo->SelectNodes(
      std::string(kVariables) + "[@Name=" + XPathLiteral(name) + "]");
  LONG length = 0;
  return nodes && nodes->get_length(&length) == S_OK && length > 0;
}

// The callback holds a bare pointer to this object, so it must not be used after the object is
// gone.
VariableLookup CCKwo_VariableInfo::Lookup() const {
  return [this](std::string_view name) -> std::optional<Variable> {
    std::string key(name);
    // Asked first so that an undefined name yields nullopt rather than a variable with an empty
    // value.
    if (!Exists(key))
      return std::nullopt;
    return Variable{GetValueByName(key), GetTypeByName(key)};
  };
}

bool CCKwo_VariableInfo::ExpandVariables(const std::string& text, std::string& out) const {
  static constexpr const char* kFn = "CCKwo_VariableInfo::ExpandVariables";
  gg_trace.Trace(3, kFn, "Enter", "", "EVariable: %s", text.c_str());
  std::string error;
  // The qualification is needed: inside the class the plain name would find this member instead of
  // the free function.
  bool ok = novrel::ExpandVariables(
      text, Lookup(),
      [this](std::string_view path) { return ReadRegistryValue(std::string(path)); }, out, error);
  if (!ok)
    gg_trace.Trace(1, kFn, "Internal", "expansion failed", "%s", error.c_str());
  gg_trace.Trace(3, kFn, "Leave", "", "%s", ok ? out.c_str() : "");
  return ok;
}

// Returns the empty string when a reference cannot be resolved or a key or value cannot be read;
// the reason goes to the trace only.
std::string CCKwo_VariableInfo::ReadRegistryValue(const std::string& reference) const {
  static constexpr const char* kFn = "CCKwo_VariableInfo::ReadRegistryValue";
  gg_trace.Trace(3, kFn, "Enter", "", "RegVariable: %s", reference.c_str());
  // A key path may name other variables ("HKLM\$K$\Dir"); their plain values are put in.
  std::string path, reference_error;
  // Resolved before the path is split, so backslashes that come from a variable's value count as
  // separators too.
  if (!ResolveReferences(reference, Lookup(), path, reference_error)) {
    gg_trace.Trace(3, kFn, "Leave", reference_error.c_str(), "keystring: %s", "");
    return {};
  }
  using platform::registry::Key;
  using platform::registry::Root;
  // HKLM\Software\App\Dir has its first backslash at 4 and its last at 17: the root is HKLM, the
  // key path the 12 characters Software\App, the value name Dir. With HKLM\Dir both positions are
  // equal and the key path stays empty.
  std::size_t first = path.find('\\');
  std::size_t last = path.rfind('\\');
  std::string root_text = first == std::string::npos ? "" : path.substr(0, first);
  std::string value_name = last == std::string::npos ? path : path.substr(last + 1);
  std::string key_path =
      first == std::string::npos || last <= first ? "" : path.substr(first + 1, last - first - 1);
  // A doubled backslash before the value name, as in HKLM\Software\\Dir, leaves "Software\" as the
  // key path; the trailing one is dropped.
  while (!key_path.empty() && key_path.back() == '\\')
    key_path.pop_back();
  const struct {
    const char* text;
    Root root;
  } roots[] = {{"HKLM", Root::LocalMachine},
               {"HKU", Root::Users},
               {"HKCC", Root::CurrentConfig},
               {"HKCU", Root::CurrentUser},
               {"HKCR", Root::ClassesRoot}};
  std::string result, error;
  Key root, key;
  bool opened = false;
  for (const auto& r : roots) {
    // The match is exact, so "hklm" or a path without a backslash finds no root; opened then stays
    // false and the value error below is reported.
    if (root_text == r.text) {
      opened = Key::OpenRoot(r.root, root) == ERROR_SUCCESS &&
               root.Open(key_path, KEY_READ, key) == ERROR_SUCCESS;
      if (!opened)
        error = "Error Opening Key (" + key_path + ")";
      break;
    }
  }
  if (!opened || key.GetString(value_name, result) != ERROR_SUCCESS) {
    // Keeps the message about the key if there is one, since that failure came first.
    if (error.empty())
      error = "Error Opening Value (" + value_name + ")";
    result.clear();
  }
  gg_trace.Trace(3, kFn, "Leave", error.c_str(), "keystring: %s", result.c_str());
  return result;
}

}  // namespace novrel
