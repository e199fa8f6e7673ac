// Class registrations read from HKEY_CLASSES_ROOT: CLSID keys, ProgIDs and AppIDs.
#include <cwchar>

#include "platform/com/runtime.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::com {
namespace {

using platform::registry::Key;
using platform::registry::Root;

// Answers class lookups from the registry, reading it afresh on each call and keeping nothing in
// between. LookupClass goes from a CLSID to its registration and on to the AppID key;
// ClsidFromProgId goes from a name to a CLSID. Both read values through ReadString, which turns a
// failed read into an empty string, so they test for empty text instead of an error code. The two
// exported functions at the end wrap these lookups in HRESULTs, wide text and task memory.
bool OpenClassesKey(std::string_view path, Key& out) {
  Key root;
  if (Key::OpenRoot(Root::ClassesRoot, root) != ERROR_SUCCESS)
    return false;
  return root.Open(path, KEY_READ, out) == ERROR_SUCCESS;
}

std::string ReadString(const Key& key, std::string_view value_name) {
  std::string text;
  if (key.GetString(value_name, text) != ERROR_SUCCESS)
    return {};
  // Trailing NULs count towards the size of a std::string, so a value holding one lone NUL would
  // otherwise pass the callers' empty() tests.
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

std::string ReadSubKeyDefault(const Key& key, std::string_view sub_key) {
  Key sub;
  if (key.Open(sub_key, KEY_READ, sub) != ERROR_SUCCESS)
    return {};
  return ReadString(sub, "");
}

// ProgIDs are plain names: no path separators, nothing a registry path would read otherwise.
bool IsProgIdText(std::string_view prog_id) {
  if (prog_id.empty() || prog_id.size() > 255)
    return false;
  for (char c : prog_id) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative where char
    // is signed.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return false;
  }
  return true;
}

}  // namespace

std::optional<ClassInfo> LookupClass(const CLSID& clsid) {
  Key key;
  if (!OpenClassesKey("CLSID\\" + GuidToString(clsid), key))
    return std::nullopt;
  ClassInfo info;
  info.clsid = clsid;
  info.description = ReadString(key, "");
  info.prog_id = ReadSubKeyDefault(key, "ProgID");
  info.version_independent_prog_id = ReadSubKeyDefault(key, "VersionIndependentProgID");
  Key inproc;
  // Only the CLSID key itself is required: without this subkey both in-process fields stay empty
  // and the lookup still succeeds.
  if (key.Open("InprocServer32", KEY_READ, inproc) == ERROR_SUCCESS) {
    info.inproc_server = platform::ExpandEnvironment(ReadString(inproc, ""));
    info.threading_model = ReadString(inproc, "ThreadingModel");
  }
  info.local_server = ReadSubKeyDefault(key, "LocalServer32");
  std::string app_id = ReadString(key, "AppID");
  if (!app_id.empty()) {
    // A malformed AppID value leaves app_id unset and the class is still returned.
    info.app_id = ParseGuid(app_id);
    Key app;
    if (info.app_id && OpenClassesKey("AppID\\" + GuidToString(*info.app_id), app)) {
      info.local_service = ReadString(app, "LocalService");
    }
  }
  return info;
}

std::optional<CLSID> ClsidFromProgId(std::string_view prog_id) {
  if (!IsProgIdText(prog_id))
    return std::nullopt;
  Key key;
  if (!OpenClassesKey(prog_id, key))
    return std::nullopt;
  if (auto clsid = ParseGuid(ReadSubKeyDefault(key, "CLSID")))
    return clsid;
  // A version-independent ProgID may name its class only through its current version.
  std::string current = ReadSubKeyDefault(key, "CurVer");
  // One hop only: the current version's own CurVer is not followed, so names that point at each
  // other cannot loop. The name read from the registry must pass the same check as the caller's.
  if (current.empty() || !IsProgIdText(current) || EqualsNoCase(current, prog_id)) {
    return std::nullopt;
  }
  Key versioned;
  if (!OpenClassesKey(current, versioned))
    return std::nullopt;
  return ParseGuid(ReadSubKeyDefault(versioned, "CLSID"));
}

}  // namespace platform::com

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, LPCLSID clsid) {
  if (prog_id == nullptr || clsid == nullptr)
    return E_INVALIDARG;
  *clsid = CLSID_NULL;
  auto found = platform::com::ClsidFromProgId(platform::WideToUtf8(prog_id));
  if (!found)
    return CO_E_CLASSSTRING;
  *clsid = *found;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id) {
  if (prog_id == nullptr)
    return E_INVALIDARG;
  *prog_id = nullptr;
  auto info = platform::com::LookupClass(clsid);
  if (!info)
    return REGDB_E_CLASSNOTREG;
  // The class exists but has no ProgID, which callers can tell apart from an unregistered class.
  if (info->prog_id.empty())
    return REGDB_E_KEYMISSING;
  std::wstring wide = platform::Utf8ToWide(info->prog_id);
  // The extra character is the terminator, which c_str() supplies to the copy below. The caller
  // owns the block and releases it with CoTaskMemFree.
  auto* text = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (text == nullptr)
    return E_OUTOFMEMORY;
  std::wmemcpy(text, wide.c_str(), wide.size() + 1);
  *prog_id = text;
  return S_OK;
}
