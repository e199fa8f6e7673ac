// platform::registry::Key: the C++ interface, forwarding to the database the key belongs to;
// key paths with root names; key handles in the process's handle table.
#include <cstring>

#include "database.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace platform::registry {
namespace {

// What a key handle of the handle table refers to.
class KeyObject : public KernelObject {
 public:
  // The key is held by value, and key() returns a reference into this object. Code that keeps that
  // address must also keep the object, as KeyRef::Resolve does with holder_.
  explicit KeyObject(Key key) : key_(std::move(key)) {}
  const Key& key() const { return key_; }

 private:
  Key key_;
};

struct RootSpelling {
  std::string_view name;
  Root root;
};

// Long and short spellings map to the same root. Matching compares the whole first component, so
// the order of the entries does not matter. RootName gives back the long forms only.
constexpr RootSpelling kRootSpellings[] = {
    {"HKEY_LOCAL_MACHINE", Root::LocalMachine},
    {"HKLM", Root::LocalMachine},
    {"HKEY_CURRENT_USER", Root::CurrentUser},
    {"HKCU", Root::CurrentUser},
    {"HKEY_CLASSES_ROOT", Root::ClassesRoot},
    {"HKCR", Root::ClassesRoot},
    {"HKEY_USERS", Root::Users},
    {"HKU", Root::Users},
    {"HKEY_CURRENT_CONFIG", Root::CurrentConfig},
    {"HKCC", Root::CurrentConfig},
};

// Predefined handles are recognised by their offset from this value: 0x80000002 gives 2, which is
// LocalMachine.
constexpr ULONG_PTR kPredefinedFirst = 0x80000000u;

// A handle below the base wraps to a huge unsigned offset and ends in the default case. Offset 4
// has no case either, so such a handle goes on to the handle table. `root` is written only when
// the result is true.
bool PredefinedRoot(HKEY handle, Root& root) {
  switch (reinterpret_cast<ULONG_PTR>(handle) - kPredefinedFirst) {
    case 0:
      root = Root::ClassesRoot;
      return true;
    case 1:
      root = Root::CurrentUser;
      return true;
    case 2:
      root = Root::LocalMachine;
      return true;
    case 3:
      root = Root::Users;
      return true;
    case 5:
      root = Root::CurrentConfig;
      return true;
    default:
      return false;
  }
}

}  // namespace

LONG Key::OpenRoot(Root root, Key& out) {
  std::shared_ptr<Database> db;
  LONG rc = Database::Current(db);
  if (rc != ERROR_SUCCESS)
    return rc;
  return db->OpenRoot(root, out);
}

// The forwarding methods share this pattern: a Key without a database answers ERROR_INVALID_HANDLE
// before any output is touched, and otherwise the database gets *this as the key to work on.
LONG Key::Open(std::string_view sub_key, REGSAM access, Key& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->Open(*this, sub_key, access, out);
}

LONG Key::Create(std::string_view sub_key, REGSAM access, Key& out, bool* created,
                 std::string_view class_name) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->Create(*this, sub_key, access, out, created, class_name);
}

LONG Key::QueryValue(std::string_view name, Value& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->QueryValue(*this, name, &out, nullptr, nullptr);
}

// Uses the same database call as QueryValue but passes no Value, so only the type and size are
// asked for.
LONG Key::QueryValueType(std::string_view name, DWORD& type, DWORD& size) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->QueryValue(*this, name, nullptr, &type, &size);
}

LONG Key::SetValue(std::string_view name, DWORD type, std::span<const BYTE> data) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->SetValue(*this, name, type, data);
}

LONG Key::DeleteValue(std::string_view name) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->DeleteValue(*this, name);
}

LONG Key::DeleteKey(std::string_view sub_key) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->DeleteKey(*this, sub_key, false);
}

// Differs from DeleteKey only in the last argument, which asks the database to delete the whole
// tree.
LONG Key::DeleteTree(std::string_view sub_key) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->DeleteKey(*this, sub_key, true);
}

LONG Key::EnumKey(DWORD index, std::string& name, std::string* class_name,
                  ULONGLONG* last_write_time) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->EnumKey(*this, index, name, class_name, last_write_time);
}

LONG Key::EnumValue(DWORD index, Value& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->EnumValue(*this, index, out);
}

LONG Key::SubKeyNames(std::vector<std::string>& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->SubKeyNames(*this, out);
}

LONG Key::Values(std::vector<Value>& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->Values(*this, out);
}

LONG Key::QueryInfo(KeyInfo& out) const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->QueryInfo(*this, out);
}

LONG Key::Flush() const {
  if (!db_)
    return ERROR_INVALID_HANDLE;
  return db_->Flush(*this);
}

LONG Key::GetDword(std::string_view name, DWORD& out) const {
  Value value;
  LONG rc = QueryValue(name, value);
  if (rc != ERROR_SUCCESS)
    return rc;
  // The size test must come before the copy, since the type alone does not prove that four bytes
  // are there. On a mismatch `out` keeps its old value.
  if (value.type != REG_DWORD || value.data.size() != sizeof(DWORD))
    return ERROR_INVALID_DATA;
  std::memcpy(&out, value.data.data(), sizeof(DWORD));
  return ERROR_SUCCESS;
}

LONG Key::GetString(std::string_view name, std::string& out) const {
  Value value;
  LONG rc = QueryValue(name, value);
  if (rc != ERROR_SUCCESS)
    return rc;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ)
    return ERROR_INVALID_DATA;
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  // Stored text may or may not carry a NUL. The four bytes "abc\0" give "abc"; without a NUL, find
  // returns npos and substr takes everything. REG_EXPAND_SZ text is returned unexpanded.
  out.assign(text.substr(0, text.find('\0')));
  return ERROR_SUCCESS;
}

LONG Key::SetDword(std::string_view name, DWORD value) const {
  BYTE data[sizeof(DWORD)];
  std::memcpy(data, &value, sizeof(DWORD));
  return SetValue(name, REG_DWORD, data);
}

LONG Key::SetString(std::string_view name, std::string_view text, DWORD type) const {
  std::vector<BYTE> data(text.begin(), text.end());
  // The terminator is part of the stored data, so "ab" is stored as three bytes.
  data.push_back(0);
  return SetValue(name, type, data);
}

std::vector<std::string> SplitMultiString(const std::vector<BYTE>& data) {
  std::vector<std::string> texts;
  std::string current;
  for (BYTE b : data) {
    if (b != 0) {
      current.push_back(static_cast<char>(b));
    } else if (current.empty()) {
      // An empty string marks the end of the list, so bytes after it are ignored: "a\0b\0\0" gives
      // "a" and "b".
      break;
    } else {
      texts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before the next text
      // is collected.
      current.clear();
    }
  }
  return texts;
}

// Splits at the first backslash: "HKLM\Software\X" gives LocalMachine and "Software\X". Both
// "HKLM" and "HKLM\" give an empty sub key. The outputs stay unchanged when the root name is
// unknown.
bool ParseKeyPath(std::string_view full_path, Root& root, std::string& sub_key) {
  std::size_t end = full_path.find('\\');
  std::string_view first = full_path.substr(0, end);
  for (const RootSpelling& spelling : kRootSpellings) {
    if (EqualsNoCase(first, spelling.name)) {
      root = spelling.root;
      // The npos test is needed because npos + 1 is 0, which would return the root name itself as
      // the sub key.
      sub_key =
          end == std::string_view::npos ? std::string() : std::string(full_path.substr(end + 1));
      return true;
    }
  }
  return false;
}

std::string_view RootName(Root root) {
  switch (root) {
    case Root::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case Root::CurrentUser:
      return "HKEY_CURRENT_USER";
    case Root::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Root::Users:
      return "HKEY_USERS";
    case Root::CurrentConfig:
      return "HKEY_CURRENT_CONFIG";
  }
  return {};
}

// Predefined handles are not entries of the handle table, so they are tested first and opened
// through the current database. Other handles yield a copy of the key, independent of the handle
// afterwards.
LONG KeyFromHandle(HKEY handle, Key& out) {
  Root root;
  if (PredefinedRoot(handle, root))
    return Key::OpenRoot(root, out);
  DWORD saved = GetLastError();  // a failed lookup sets it; registry calls report by result
  std::shared_ptr<KeyObject> object = LookupHandleAs<KeyObject>(static_cast<HANDLE>(handle));
  SetLastError(saved);
  if (!object)
    return ERROR_INVALID_HANDLE;
  out = object->key();
  return ERROR_SUCCESS;
}

// Like KeyFromHandle, but without copying a table key: key_ points either at root_ or into the
// KeyObject. The reference may be used only after ERROR_SUCCESS.
LONG KeyRef::Resolve(HKEY handle) {
  Root root;
  if (PredefinedRoot(handle, root)) {
    LONG rc = Key::OpenRoot(root, root_);
    key_ = &root_;
    return rc;
  }
  DWORD saved = GetLastError();
  std::shared_ptr<KeyObject> object = LookupHandleAs<KeyObject>(static_cast<HANDLE>(handle));
  SetLastError(saved);
  if (!object)
    return ERROR_INVALID_HANDLE;
  // The address is taken before the move, which leaves `object` empty. The KeyObject itself does
  // not move, and holder_ keeps it alive even if the handle is closed during the call.
  key_ = &object->key();
  holder_ = std::move(object);
  return ERROR_SUCCESS;
}

HKEY HandleFromKey(Key key) {
  return static_cast<HKEY>(InsertHandle(std::make_shared<KeyObject>(std::move(key))));
}

// Closes a handle made by HandleFromKey; predefined keys are not closed.
LONG CloseKeyHandle(HKEY handle) {
  Root root;
  if (PredefinedRoot(handle, root))
    return ERROR_SUCCESS;
  DWORD saved = GetLastError();
  // The typed lookup comes first so that a handle to some other kind of object is reported as
  // invalid and not closed.
  std::shared_ptr<KeyObject> object = LookupHandleAs<KeyObject>(static_cast<HANDLE>(handle));
  LONG rc =
      object && CloseHandle(static_cast<HANDLE>(handle)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  SetLastError(saved);
  return rc;
}

}  // namespace platform::registry
