// The WMI path parser (CLSID_WbemDefPath): IWbemPath and IWbemPathKeyList over the language
// library's object path reader and the model's canonical path texts. One object holds one path;
// the key lists it hands out look at the same path.
#include "wbem_path.h"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/server.h"
#include "platform/text.h"
#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/wbempath.h"

using platform::com::ComObject;
using platform::com::Entry;
using platform::com::InterfaceMap;

namespace platform::wmi {
namespace {

// ReadPath uses this mask twice: a mode must carry at least one of these bits, and no bit outside
// them and WBEMPATH_TREAT_SINGLE_IDENT_AS_NS.
constexpr ULONG kAcceptModes =
    WBEMPATH_CREATE_ACCEPT_RELATIVE | WBEMPATH_CREATE_ACCEPT_ABSOLUTE | WBEMPATH_CREATE_ACCEPT_ALL;
// The forms exclude one another. PathText refuses a request that sets more than one of them, and
// zero selects its default form, namespace and relative path without the server.
constexpr LONG kTextForms = WBEMPATH_GET_RELATIVE_ONLY | WBEMPATH_GET_SERVER_TOO |
                            WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY | WBEMPATH_GET_NAMESPACE_ONLY |
                            WBEMPATH_GET_ORIGINAL;

// The path of one parser object, shared with its key lists.
struct PathState {
  // Guards every field below. It is not recursive, so helpers such as PathText, PathInfo and
  // KeysText take no lock themselves and rely on the calling method to hold it.
  std::mutex mutex;
  ObjectPath path;
  // Kept exactly as given, blanks included, and returned for WBEMPATH_GET_ORIGINAL. Later edits
  // through the setters or a key list do not change it.
  std::string original;  // the text SetText was given
  // Set by a successful SetText and reported as WBEMPATH_INFO_NATIVE_PATH; a path built only
  // through the setters leaves it false.
  bool fromText = false;
};

// Null becomes an empty string, so a caller that must tell null from empty has to test the pointer
// itself, as SetServer does.
std::string Narrow(LPCWSTR text) {
  return text != nullptr ? platform::WideToUtf8(text) : std::string();
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Class, key and namespace names as the path reader takes them: a letter or '_' first, then
// letters, digits and '_'; bytes of UTF-8 sequences count as letters.
bool IsName(std::string_view text) {
  auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (text.empty() || !start(text.front()))
    return false;
  for (char c : text) {
    if (!start(c) && !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

// Splits on backslashes: "root\cimv2" yields "root" from 0 to 4 and "cimv2" from 5 to 10. An empty
// namespace yields no parts, and a trailing backslash adds no empty one, because the loop stops
// once start reaches the size.
std::vector<std::string> NamespaceParts(const std::string& nameSpace) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < nameSpace.size()) {
    std::size_t end = nameSpace.find('\\', start);
    if (end == std::string::npos)
      end = nameSpace.size();
    parts.push_back(nameSpace.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Puts the parts edited by SetNamespaceAt and RemoveNamespaceAt back into the stored form, with
// separators only between parts; no parts give an empty namespace.
std::string JoinNamespace(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty())
      text += '\\';
    text += part;
  }
  return text;
}

// "\\SERVER" or "\\SERVER\" with nothing after it: the server's name.
std::optional<std::string> ServerAlone(std::string_view text) {
  if (text.size() < 3 || !IsSeparator(text[0]) || !IsSeparator(text[1]))
    return std::nullopt;
  std::string_view name = text.substr(2);
  // One trailing separator is dropped, so "\\A\" gives "A". For "\\\" nothing remains and the test
  // below turns it away, while "\\A\root" still holds a separator and is left to the full path
  // reader.
  if (IsSeparator(name.back()))
    name.remove_suffix(1);
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos)
    return std::nullopt;
  return std::string(name);
}

// Turns text into a path according to the mode bits. *out is assigned only on the way to success,
// so a refused text leaves it as it was.
HRESULT ReadPath(std::string_view text, ULONG mode, ObjectPath* out) {
  if ((mode & ~(kAcceptModes | WBEMPATH_TREAT_SINGLE_IDENT_AS_NS)) != 0 ||
      (mode & kAcceptModes) == 0) {
    return WBEM_E_INVALID_PARAMETER;
  }
  const bool acceptAll = (mode & WBEMPATH_CREATE_ACCEPT_ALL) != 0;
  text = Trim(text);
  // Blank text stands for an empty path, but only ACCEPT_ALL allows one; the other modes report a
  // bad parameter rather than a bad path.
  if (text.empty()) {
    if (!acceptAll)
      return WBEM_E_INVALID_PARAMETER;
    *out = ObjectPath{};
    return WBEM_S_NO_ERROR;
  }
  // A server without a namespace is tried before the general reader and, like the empty path, is
  // taken only under ACCEPT_ALL.
  if (auto server = ServerAlone(text)) {
    if (!acceptAll)
      return WBEM_E_INVALID_OBJECT_PATH;
    *out = ObjectPath{};
    out->server = std::move(*server);
    return WBEM_S_NO_ERROR;
  }
  ObjectPath path;
  // With this bit a lone identifier such as "root" becomes the namespace instead of going to the
  // path reader. Anything with a separator, dot or quote fails IsName and is parsed as usual.
  if ((mode & WBEMPATH_TREAT_SINGLE_IDENT_AS_NS) != 0 && IsName(text)) {
    path.nameSpace = std::string(text);
  } else if (!lang::ParseObjectPath(text, path)) {
    return WBEM_E_INVALID_OBJECT_PATH;
  }
  // Reached with ACCEPT_ABSOLUTE alone, this refuses a path without a server. ACCEPT_RELATIVE does
  // not do the reverse: a path that names a server passes under it too.
  if (path.server.empty() &&
      (mode & (WBEMPATH_CREATE_ACCEPT_RELATIVE | WBEMPATH_CREATE_ACCEPT_ALL)) == 0) {
    return WBEM_E_INVALID_OBJECT_PATH;
  }
  *out = std::move(path);
  return WBEM_S_NO_ERROR;
}

// The key part as it follows the class name: ".K=v,...", "=\"v\"" or "=@" without its first
// character.
std::string KeysText(const ObjectPath& path) {
  // Formatting a copy that has keys but no class name leaves just the key part, so quoting and key
  // order stay those of FormatRelPath. A path with K=1 formats as ".K=1" and comes back as "K=1".
  ObjectPath keys;
  keys.keys = path.keys;
  keys.singleton = path.singleton;
  std::string text = FormatRelPath(keys);
  if (!text.empty() && (text.front() == '.' || text.front() == '='))
    text.erase(0, 1);
  return text;
}

// Builds the text for one GetText form. No value means the flags were bad, which is different from
// an empty string, a valid answer for a path that lacks the requested parts.
std::optional<std::string> PathText(const PathState& state, LONG flags) {
  // WBEMPATH_COMPRESSED is let through but then masked out of the form, so it does not alter the
  // text.
  if ((flags & ~(kTextForms | WBEMPATH_COMPRESSED)) != 0)
    return std::nullopt;
  const LONG form = flags & kTextForms;
  // Clearing the lowest set bit leaves zero when at most one bit is set: binary 0100 & 0011 is 0,
  // but 0110 & 0101 is 0100, two forms at once.
  if ((form & (form - 1)) != 0)
    return std::nullopt;  // more than one form
  const ObjectPath& path = state.path;
  // Without a class name there is no relative part, even if keys are stored.
  const std::string rel = path.className.empty() ? std::string() : FormatRelPath(path);
  // A missing server is written as "\\.", the local machine, wherever a form needs a server in
  // front of a namespace.
  const std::string server = "\\\\" + (path.server.empty() ? std::string(".") : path.server);
  switch (form) {
    case WBEMPATH_GET_ORIGINAL:
      return state.original;
    case WBEMPATH_GET_RELATIVE_ONLY:
      return rel;
    case WBEMPATH_GET_NAMESPACE_ONLY:
      return path.nameSpace;
    case WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY:
      // Without a namespace the "\\." default is not used: the text is the server if one was set,
      // otherwise empty.
      if (path.nameSpace.empty())
        return path.server.empty() ? std::string() : server;
      return server + "\\" + path.nameSpace;
    case WBEMPATH_GET_SERVER_TOO:
      // With no namespace to join them, server and relative path are not combined: a class wins,
      // and the server appears only when it is all the path has. In the full case server A,
      // namespace root\cimv2 and class X give "\\A\root\cimv2:X".
      if (path.nameSpace.empty())
        return rel.empty() && !path.server.empty() ? server : rel;
      return server + "\\" + path.nameSpace + (rel.empty() ? "" : ":" + rel);
    default:
      if (path.nameSpace.empty())
        return rel;
      return path.nameSpace + (rel.empty() ? "" : ":" + rel);
  }
}

// Computes the bits that depend on the keys alone; PathInfo and the key list's GetInfo both build
// on it, so the two agree about the same path.
ULONGLONG KeyInfo(const ObjectPath& path) {
  ULONGLONG info = 0;
  if (path.singleton)
    info |= WBEMPATH_INFO_CONTAINS_SINGLETON | WBEMPATH_INFO_IS_SINGLETON;
  if (path.keys.size() > 1)
    info |= WBEMPATH_INFO_IS_COMPOUND;
  for (const KeyBinding& key : path.keys) {
    // An empty name marks the implied key, the value in Class="x" that is given without a property
    // name.
    if (key.name.empty())
      info |= WBEMPATH_INFO_HAS_IMPLIED_KEY;
  }
  return info;
}

ULONGLONG PathInfo(const PathState& state) {
  const ObjectPath& path = state.path;
  ULONGLONG info = WBEMPATH_INFO_V1_COMPLIANT | KeyInfo(path);
  // A server of "." counts as anonymous here and still as a given server below, so "\\.\root"
  // reports both ANON_LOCAL_MACHINE and PATH_HAD_SERVER, but not HAS_MACHINE_NAME.
  if (path.server.empty() || path.server == ".") {
    info |= WBEMPATH_INFO_ANON_LOCAL_MACHINE;
  } else {
    info |= WBEMPATH_INFO_HAS_MACHINE_NAME;
  }
  if (!path.server.empty())
    info |= WBEMPATH_INFO_PATH_HAD_SERVER;
  if (path.className.empty()) {
    info |= WBEMPATH_INFO_SERVER_NAMESPACE_ONLY;
  } else {
    info |= path.IsClassPath() ? WBEMPATH_INFO_IS_CLASS_REF : WBEMPATH_INFO_IS_INST_REF;
  }
  if (state.fromText)
    info |= WBEMPATH_INFO_NATIVE_PATH;
  return info;
}

// The whole value of an integer key, whichever kind holds it.
std::optional<__int128> IntegerOf(const Value& value) {
  if (value.kind() == Value::Kind::kSigned)
    return value.AsSigned();
  if (value.kind() == Value::Kind::kUnsigned)
    return value.AsUnsigned();
  return std::nullopt;
}

// The CIM type a key's value shows; integers take the narrowest of sint32, uint32, sint64 and
// uint64 that holds them, so that 32-bit keys read as VT_I4 the way the callers compare them.
CimType ApparentType(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return CIM_STRING;
    case Value::Kind::kBoolean:
      return CIM_BOOLEAN;
    case Value::Kind::kReal:
      return CIM_REAL64;
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned: {
      const __int128 v = *IntegerOf(value);
      // The order of the tests makes the result the narrowest type. 3000000000 is past the sint32
      // limit of 2147483647 but within 4294967295, so it is uint32; -3000000000 fails the first
      // two tests and becomes sint64.
      if (v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max()) {
        return CIM_SINT32;
      }
      if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max())
        return CIM_UINT32;
      // Negative values too small for sint32 end here as well, so only values above the sint64
      // maximum fall through to uint64.
      if (v <= std::numeric_limits<std::int64_t>::max())
        return CIM_SINT64;
      return CIM_UINT64;
    }
    default:
      return CIM_EMPTY;
  }
}

// Fills the VARIANT for GetKey2. VariantInit only resets it without releasing anything it held,
// and the caller owns the BSTR stored on success.
HRESULT KeyVariant(const Value& value, VARIANT* out) {
  VariantInit(out);
  switch (ApparentType(value)) {
    case CIM_STRING:
      out->bstrVal = platform::com::BstrFromUtf8(value.AsString());
      // The type tag is set only after the allocation succeeded, so on failure the VARIANT stays
      // VT_EMPTY and clearing it does not touch a null string as a BSTR.
      if (out->bstrVal == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
      out->vt = VT_BSTR;
      return WBEM_S_NO_ERROR;
    case CIM_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = value.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
      return WBEM_S_NO_ERROR;
    case CIM_REAL64:
      out->vt = VT_R8;
      out->dblVal = value.AsReal();
      return WBEM_S_NO_ERROR;
    case CIM_SINT32:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(*IntegerOf(value));
      return WBEM_S_NO_ERROR;
    case CIM_UINT32:
      out->vt = VT_UI4;
      out->ulVal = static_cast<ULONG>(*IntegerOf(value));
      return WBEM_S_NO_ERROR;
    case CIM_SINT64:
    case CIM_UINT64:
      // 64-bit integers travel as text, the usual WMI convention for VARIANTs: 5000000000 comes
      // back as a VT_BSTR "5000000000", while the apparent type still says CIM_SINT64.
      out->bstrVal = platform::com::BstrFromUtf8(ValueToText(value));
      if (out->bstrVal == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
      out->vt = VT_BSTR;
      return WBEM_S_NO_ERROR;
    default:
      out->vt = VT_NULL;
      return WBEM_S_NO_ERROR;
  }
}

// Appends the value's bytes in the machine's own order. Callers name T explicitly, because it
// fixes the width of the output.
template <class T>
void AppendBytes(std::vector<BYTE>& bytes, T value) {
  const auto* p = reinterpret_cast<const BYTE*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof value);
}

// GetKey's binary form of a value (see wbempath.h).
std::vector<BYTE> KeyBinary(const Value& value) {
  std::vector<BYTE> bytes;
  switch (ApparentType(value)) {
    case CIM_STRING: {
      std::wstring wide = platform::Utf8ToWide(value.AsString());
      const auto* p = reinterpret_cast<const BYTE*>(wide.c_str());
      // The terminating null is part of the value, so an empty string still takes one wchar_t.
      bytes.assign(p, p + (wide.size() + 1) * sizeof(wchar_t));
      break;
    }
    case CIM_BOOLEAN:
      // Written as a VARIANT_BOOL, two bytes with -1 for true, which is the form RawKeyValue reads
      // back.
      AppendBytes<VARIANT_BOOL>(bytes, value.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE);
      break;
    case CIM_REAL64:
      AppendBytes<double>(bytes, value.AsReal());
      break;
    case CIM_SINT32:
      AppendBytes<std::int32_t>(bytes, static_cast<std::int32_t>(*IntegerOf(value)));
      break;
    case CIM_UINT32:
      AppendBytes<std::uint32_t>(bytes, static_cast<std::uint32_t>(*IntegerOf(value)));
      break;
    case CIM_SINT64:
      AppendBytes<std::int64_t>(bytes, static_cast<std::int64_t>(*IntegerOf(value)));
      break;
    case CIM_UINT64:
      AppendBytes<std::uint64_t>(bytes, static_cast<std::uint64_t>(*IntegerOf(value)));
      break;
    // A value of another kind gives no bytes, so GetKey reports a size of 0 for it.
    default:
      break;
  }
  return bytes;
}

// A key value as SetKey and SetKey2 store it: converted to `type` (CIM_EMPTY: as it is), and
// only of the scalar types a path can spell.
HRESULT StoredKeyValue(const Value& value, ULONG type, Value* out) {
  // Starts as a plain copy, which is what CIM_EMPTY keeps; the other listed types replace it with
  // the coerced value or fail with a type mismatch.
  std::optional<Value> stored = value;
  switch (static_cast<CimType>(type)) {
    case CIM_EMPTY:
      break;
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_REAL32:
    case CIM_REAL64:
    case CIM_BOOLEAN:
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
    case CIM_CHAR16:
      stored = CoerceValue(value, static_cast<CimType>(type));
      if (!stored)
        return WBEM_E_TYPE_MISMATCH;
      break;
    default:
      return WBEM_E_INVALID_PARAMETER;
  }
  // Checked after the conversion, so the rule covers values stored as they are as well as
  // converted ones: a kind outside these five is refused.
  switch (stored->kind()) {
    case Value::Kind::kString:
    case Value::Kind::kBoolean:
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
    case Value::Kind::kReal:
      *out = std::move(*stored);
      return WBEM_S_NO_ERROR;
    default:
      return WBEM_E_INVALID_PARAMETER;
  }
}

// SetKey's binary value, read by its CIM type.
template <class T>
T ReadRaw(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The CIM type alone decides how much is read from p, and the text types need a null-terminated
// wide string. CIM_EMPTY has no layout and ends in the default, so SetKey needs a real type,
// whereas SetKey2 can take it from the VARIANT.
std::optional<Value> RawKeyValue(ULONG type, const void* p) {
  switch (static_cast<CimType>(type)) {
    case CIM_STRING:
    case CIM_REFERENCE:
    case CIM_DATETIME:
      return Value::String(platform::WideToUtf8(static_cast<LPCWSTR>(p)));
    case CIM_SINT8:
      return Value::Signed(ReadRaw<std::int8_t>(p));
    case CIM_UINT8:
      return Value::Unsigned(ReadRaw<std::uint8_t>(p));
    case CIM_SINT16:
      return Value::Signed(ReadRaw<std::int16_t>(p));
    case CIM_UINT16:
    case CIM_CHAR16:
      return Value::Unsigned(ReadRaw<std::uint16_t>(p));
    case CIM_SINT32:
      return Value::Signed(ReadRaw<std::int32_t>(p));
    case CIM_UINT32:
      return Value::Unsigned(ReadRaw<std::uint32_t>(p));
    case CIM_SINT64:
      return Value::Signed(ReadRaw<std::int64_t>(p));
    case CIM_UINT64:
      return Value::Unsigned(ReadRaw<std::uint64_t>(p));
    case CIM_BOOLEAN:
      // Any nonzero VARIANT_BOOL counts as true, not just VARIANT_TRUE.
      return Value::Boolean(ReadRaw<VARIANT_BOOL>(p) != VARIANT_FALSE);
    case CIM_REAL32:
      return Value::Real(ReadRaw<float>(p));
    case CIM_REAL64:
      return Value::Real(ReadRaw<double>(p));
    default:
      return std::nullopt;
  }
}

// One caller buffer with its size in units (characters or bytes). Checked before anything is
// written, so that a call that fails writes nothing.
struct OutBuffer {
  ULONG* size;
  void* buffer;

  // Both pointers null means the caller does not want this item. A buffer without a size is
  // refused, and this must be checked before Fits, which reads *size whenever there is a buffer.
  bool Valid() const { return size != nullptr || buffer == nullptr; }
  // A null buffer fits anything, which turns the call into a size query that succeeds.
  bool Fits(std::size_t units) const { return buffer == nullptr || *size >= units; }
  // Leaves the number of units in *size, whether they were copied or, with a null buffer, only
  // counted.
  void Write(const void* data, std::size_t units, std::size_t unitSize) const {
    if (size == nullptr)
      return;
    if (buffer != nullptr)
      std::memcpy(buffer, data, units * unitSize);
    *size = static_cast<ULONG>(units);
  }
  void Need(std::size_t units) const {
    if (size != nullptr)
      *size = static_cast<ULONG>(units);
  }
};

// Sizes count characters with the terminator. "abc" needs 4: a size of 3 is set to 4 and the call
// fails with WBEM_E_BUFFER_TOO_SMALL, while a null buffer gets 4 and success.
HRESULT CopyText(std::string_view text, ULONG* size, LPWSTR buffer) {
  OutBuffer out{size, buffer};
  if (size == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  const std::wstring wide = platform::Utf8ToWide(text);
  if (!out.Fits(wide.size() + 1)) {
    out.Need(wide.size() + 1);
    return WBEM_E_BUFFER_TOO_SMALL;
  }
  out.Write(wide.c_str(), wide.size() + 1, sizeof(wchar_t));
  return WBEM_S_NO_ERROR;
}

std::string HostName() {
  // The array starts zeroed and the call is given one byte less than its length, so a name that
  // fills the space is still terminated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Local means no server, ".", this host's own name, or the machine name the caller passed; a null
// machine just drops the last test.
bool IsLocalServer(const std::string& server, LPCWSTR machine) {
  return server.empty() || server == "." || NameEquals(server, HostName()) ||
         (machine != nullptr && NameEquals(server, Narrow(machine)));
}

class PathKeyList : public IWbemPathKeyList {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemPathKeyList>>;

  // Must run before the list is handed out, since every method reaches the path through state_.
  // Sharing ownership lets the list outlive the parser that made it.
  void Init(std::shared_ptr<PathState> state) { state_ = std::move(state); }

  HRESULT GetCount(ULONG* puKeyCount) override {
    if (puKeyCount == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *puKeyCount = static_cast<ULONG>(state_->path.keys.size());
    return WBEM_S_NO_ERROR;
  }

  HRESULT SetKey(LPCWSTR wszName, ULONG uFlags, ULONG uCimType, LPVOID pKeyVal) override {
    if (pKeyVal == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // Read and checked before Store takes the lock; a type that RawKeyValue has no layout for ends
    // the call here.
    std::optional<Value> value = RawKeyValue(uCimType, pKeyVal);
    if (!value)
      return WBEM_E_INVALID_PARAMETER;
    return Store(wszName, uFlags, uCimType, *value);
  }

  HRESULT SetKey2(LPCWSTR wszName, ULONG uFlags, ULONG uCimType, VARIANT* pKeyVal) override {
    if (pKeyVal == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    Value value;
    if (FAILED(VariantToValue(pKeyVal, &value)))
      return WBEM_E_TYPE_MISMATCH;
    return Store(wszName, uFlags, uCimType, value);
  }

  HRESULT GetKey(ULONG uKeyIx, ULONG uFlags, ULONG* puNameBufSize, LPWSTR pszKeyName,
                 ULONG* puKeyValBufSize, LPVOID pKeyVal, ULONG* puApparentCimType) override {
    if (uFlags != 0 && uFlags != WBEMPATH_TEXT && uFlags != WBEMPATH_QUOTEDTEXT)
      return WBEM_E_INVALID_PARAMETER;
    OutBuffer name{puNameBufSize, pszKeyName};
    OutBuffer value{puKeyValBufSize, pKeyVal};
    // Each output is optional on its own: null pointers for the name, the value or the apparent
    // type skip just that one.
    if (!name.Valid() || !value.Valid())
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (uKeyIx >= state_->path.keys.size())
      return WBEM_E_INVALID_PARAMETER;
    // The reference points into the shared vector and holds only while the lock does, as another
    // list or the parser may change the keys.
    const KeyBinding& key = state_->path.keys[uKeyIx];
    const std::wstring nameText = platform::Utf8ToWide(key.name);
    std::vector<BYTE> bytes;
    // The binary form is measured in bytes and the text forms in characters. The number 42 as
    // sint32 needs 4 units in binary, and 3 as text with its terminator.
    std::size_t unitSize = sizeof(wchar_t);
    if (uFlags == 0) {
      bytes = KeyBinary(key.value);
      unitSize = 1;
    } else {
      // Only strings get quotes; under WBEMPATH_QUOTEDTEXT a number or boolean is spelled the same
      // as under WBEMPATH_TEXT.
      const bool quote = uFlags == WBEMPATH_QUOTEDTEXT && key.value.kind() == Value::Kind::kString;
      const std::wstring text =
          platform::Utf8ToWide(quote ? QuoteString(key.value.AsString()) : ValueToText(key.value));
      const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
      bytes.assign(p, p + (text.size() + 1) * sizeof(wchar_t));
    }
    const std::size_t valueUnits = bytes.size() / unitSize;
    // Both buffers are tested before either is written, and both required sizes are reported
    // together, so one retry with larger buffers can satisfy the call.
    if (!name.Fits(nameText.size() + 1) || !value.Fits(valueUnits)) {
      name.Need(nameText.size() + 1);
      value.Need(valueUnits);
      return WBEM_E_BUFFER_TOO_SMALL;
    }
    name.Write(nameText.c_str(), nameText.size() + 1, sizeof(wchar_t));
    value.Write(bytes.data(), valueUnits, unitSize);
    if (puApparentCimType != nullptr)
      *puApparentCimType = static_cast<ULONG>(ApparentType(key.value));
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetKey2(ULONG uKeyIx, ULONG uFlags, ULONG* puNameBufSize, LPWSTR pszKeyName,
                  VARIANT* pKeyValue, ULONG* puApparentCimType) override {
    OutBuffer name{puNameBufSize, pszKeyName};
    if (uFlags != 0 || !name.Valid())
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (uKeyIx >= state_->path.keys.size())
      return WBEM_E_INVALID_PARAMETER;
    const KeyBinding& key = state_->path.keys[uKeyIx];
    // CopyText insists on a size pointer, so a caller that does not want the name must be kept
    // away from it.
    if (puNameBufSize != nullptr) {
      HRESULT hr = CopyText(key.name, puNameBufSize, pszKeyName);
      if (FAILED(hr))
        return hr;
    }
    if (pKeyValue != nullptr) {
      HRESULT hr = KeyVariant(key.value, pKeyValue);
      if (FAILED(hr))
        return hr;
    }
    if (puApparentCimType != nullptr)
      *puApparentCimType = static_cast<ULONG>(ApparentType(key.value));
    return WBEM_S_NO_ERROR;
  }

  HRESULT RemoveKey(LPCWSTR wszName, ULONG uFlags) override {
    if (wszName == nullptr || uFlags != 0)
      return WBEM_E_INVALID_PARAMETER;
    const std::string name = Narrow(wszName);
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& keys = state_->path.keys;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      // An empty name matches the implied key, so that key can be removed with an empty string,
      // though not with null.
      if (NameEquals(it->name, name)) {
        keys.erase(it);
        return WBEM_S_NO_ERROR;
      }
    }
    return WBEM_E_NOT_FOUND;
  }

  HRESULT RemoveAllKeys(ULONG uFlags) override {
    if (uFlags != 0)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->path.keys.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT MakeSingleton(BOOLEAN bSet) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Setting the flag drops the keys, because "=@" stands in place of key values. Clearing it
    // leaves the keys as they are.
    state_->path.singleton = bSet != 0;
    if (bSet != 0)
      state_->path.keys.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetInfo(ULONG uRequestedInfo, ULONGLONG* puResponse) override {
    if (uRequestedInfo != 0 || puResponse == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *puResponse = WBEMPATH_INFO_V1_COMPLIANT | KeyInfo(state_->path);
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) override {
    if (lFlags != 0)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The text is empty when there are neither keys nor a singleton, and CopyText then still
    // returns the terminator.
    return CopyText(KeysText(state_->path), puBuffLength, pszText);
  }

 private:
  // Common end of SetKey and SetKey2. Name and value are checked and converted before the lock, so
  // a refused key changes nothing.
  HRESULT Store(LPCWSTR wszName, ULONG uFlags, ULONG uCimType, const Value& given) {
    if (wszName == nullptr || uFlags != 0)
      return WBEM_E_INVALID_PARAMETER;
    const std::string name = Narrow(wszName);
    // An empty name is allowed and addresses the implied key; null was refused above.
    if (!name.empty() && !IsName(name))
      return WBEM_E_INVALID_PARAMETER;
    Value value;
    HRESULT hr = StoredKeyValue(given, uCimType, &value);
    if (FAILED(hr))
      return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& keys = state_->path.keys;
    // A name already present has its value replaced in place, keeping its position and adding no
    // duplicate. This comes before the implied-key rule, so the value of Class="x" can be changed
    // through an empty name.
    for (KeyBinding& key : keys) {
      if (NameEquals(key.name, name)) {
        key.value = std::move(value);
        state_->path.singleton = false;
        return WBEM_S_NO_ERROR;
      }
    }
    // An implied key stands alone: Class="x" cannot also name other keys.
    if (!keys.empty() && (name.empty() || keys.front().name.empty()))
      return WBEM_E_INVALID_PARAMETER;
    keys.push_back({name, std::move(value)});
    // A path has either keys or the singleton mark, so storing a key clears the mark, the
    // counterpart of MakeSingleton clearing the keys.
    state_->path.singleton = false;
    return WBEM_S_NO_ERROR;
  }

  std::shared_ptr<PathState> state_;
};

class PathParser : public IWbemPath {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemPath>>;

  HRESULT FinalConstruct() {
    // The allocation failure is turned into an HRESULT here, so it does not leave the method as an
    // exception. The other methods use state_ without a null test and depend on this having
    // succeeded.
    try {
      state_ = std::make_shared<PathState>();
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT SetText(ULONG uMode, LPCWSTR pszPath) override {
    if (pszPath == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    const std::string text = Narrow(pszPath);
    // Parsed into a local before the lock is taken, so a bad text leaves the previous path in
    // place. On success, key lists handed out earlier see the new path, since the shared state is
    // updated and not replaced.
    ObjectPath path;
    HRESULT hr = ReadPath(text, uMode, &path);
    if (FAILED(hr))
      return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->path = std::move(path);
    state_->original = text;
    state_->fromText = true;
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::optional<std::string> text = PathText(*state_, lFlags);
    if (!text)
      return WBEM_E_INVALID_PARAMETER;
    return CopyText(*text, puBuffLength, pszText);
  }

  HRESULT GetInfo(ULONG uRequestedInfo, ULONGLONG* puResponse) override {
    if (uRequestedInfo != 0 || puResponse == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *puResponse = PathInfo(*state_);
    return WBEM_S_NO_ERROR;
  }

  HRESULT SetServer(LPCWSTR Name) override {
    const std::string name = Narrow(Name);
    // Null removes the server, but an empty string is an error. Separators and ':' are refused
    // because they would end the server part when the path is written out.
    if (Name != nullptr && (name.empty() || name.find_first_of("\\/:") != std::string::npos))
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->path.server = name;
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetServer(ULONG* puNameBufLength, LPWSTR pName) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (puNameBufLength == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // No server is reported as such and not filled in with ".", unlike the text forms of GetText.
    if (state_->path.server.empty())
      return WBEM_E_NOT_AVAILABLE;
    return CopyText(state_->path.server, puNameBufLength, pName);
  }

  HRESULT GetNamespaceCount(ULONG* puCount) override {
    if (puCount == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    *puCount = static_cast<ULONG>(NamespaceParts(state_->path.nameSpace).size());
    return WBEM_S_NO_ERROR;
  }

  HRESULT SetNamespaceAt(ULONG uIndex, LPCWSTR pszName) override {
    const std::string name = Narrow(pszName);
    if (!IsName(name))
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> parts = NamespaceParts(state_->path.nameSpace);
    // An index equal to the count is valid and appends.
    if (uIndex > parts.size())
      return WBEM_E_INVALID_PARAMETER;
    // Inserts and does not overwrite: "a" at index 1 of root\cimv2 gives root\a\cimv2.
    parts.insert(parts.begin() + uIndex, name);
    state_->path.nameSpace = JoinNamespace(parts);
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetNamespaceAt(ULONG uIndex, ULONG* puNameBufLength, LPWSTR pName) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::vector<std::string> parts = NamespaceParts(state_->path.nameSpace);
    if (uIndex >= parts.size())
      return WBEM_E_INVALID_PARAMETER;
    return CopyText(parts[uIndex], puNameBufLength, pName);
  }

  HRESULT RemoveNamespaceAt(ULONG uIndex) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> parts = NamespaceParts(state_->path.nameSpace);
    // Here the index must name an existing part, so an empty namespace refuses every index.
    if (uIndex >= parts.size())
      return WBEM_E_INVALID_PARAMETER;
    parts.erase(parts.begin() + uIndex);
    state_->path.nameSpace = JoinNamespace(parts);
    return WBEM_S_NO_ERROR;
  }

  HRESULT RemoveAllNamespaces() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->path.nameSpace.clear();
    return WBEM_S_NO_ERROR;
  }

  // The path stores no scopes: the count is 0, setting one is not supported, and reading or
  // removing one fails for any index, while removing all of them succeeds with nothing to do.
  HRESULT GetScopeCount(ULONG* puCount) override {
    if (puCount == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *puCount = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT SetScope(ULONG, LPWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT SetScopeFromText(ULONG, LPWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT GetScope(ULONG, ULONG*, LPWSTR, IWbemPathKeyList** pKeyList) override {
    // The out pointer is cleared even though the call fails, so the caller is not left with a
    // stale interface pointer.
    if (pKeyList != nullptr)
      *pKeyList = nullptr;
    return WBEM_E_INVALID_PARAMETER;  // there is no scope at any index
  }
  HRESULT GetScopeAsText(ULONG, ULONG*, LPWSTR) override { return WBEM_E_INVALID_PARAMETER; }
  HRESULT RemoveScope(ULONG) override { return WBEM_E_INVALID_PARAMETER; }
  HRESULT RemoveAllScopes() override { return WBEM_S_NO_ERROR; }

  HRESULT SetClassName(LPCWSTR Name) override {
    const std::string name = Narrow(Name);
    if (!IsName(name))
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Keys and the singleton mark stay, so this turns an instance path into one for another class
    // with the same keys. CreateClassPart starts afresh instead.
    state_->path.className = name;
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetClassName(ULONG* puBuffLength, LPWSTR pszName) override {
    if (puBuffLength == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->path.className.empty())
      return WBEM_E_INVALID_OBJECT_PATH;
    return CopyText(state_->path.className, puBuffLength, pszName);
  }

  HRESULT GetKeyList(IWbemPathKeyList** pOut) override {
    if (pOut == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *pOut = nullptr;
    {
      // The lock covers only the class name test. The pointer state_ itself is not changed after
      // FinalConstruct, so it can be passed on below without it.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->path.className.empty())
        return WBEM_E_INVALID_OBJECT_PATH;
    }
    ComObject<PathKeyList>* list = nullptr;
    HRESULT hr = ComObject<PathKeyList>::CreateObject(&list);
    if (FAILED(hr))
      return hr == E_OUTOFMEMORY ? WBEM_E_OUT_OF_MEMORY : hr;
    // The list gets the same state, not a copy, so its edits show up in this parser's GetText at
    // once, and in any other list from the same parser.
    list->Init(state_);
    *pOut = list;
    return WBEM_S_NO_ERROR;
  }

  HRESULT CreateClassPart(LONG lFlags, LPCWSTR Name) override {
    const std::string name = Narrow(Name);
    if (lFlags != 0 || !IsName(name))
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Class, keys and singleton change under one lock, so no other call sees the new class with
    // the old keys.
    state_->path.className = name;
    state_->path.keys.clear();
    state_->path.singleton = false;
    return WBEM_S_NO_ERROR;
  }

  HRESULT DeleteClassPart(LONG lFlags) override {
    if (lFlags != 0)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Server and namespace stay, leaving a path that PathInfo reports as SERVER_NAMESPACE_ONLY.
    state_->path.className.clear();
    state_->path.keys.clear();
    state_->path.singleton = false;
    return WBEM_S_NO_ERROR;
  }

  BOOL IsRelative(LPWSTR wszMachine, LPWSTR wszNamespace) override {
    return InNamespace(wszMachine, wszNamespace, false);
  }

  BOOL IsRelativeOrChild(LPWSTR wszMachine, LPWSTR wszNamespace, LONG lFlags) override {
    // Nonzero flags give FALSE, as the BOOL result has no room for an error code.
    return lFlags == 0 && InNamespace(wszMachine, wszNamespace, true);
  }

  BOOL IsLocal(LPCWSTR wszMachine) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return IsLocalServer(state_->path.server, wszMachine) ? TRUE : FALSE;
  }

  BOOL IsSameClassName(LPCWSTR wszClass) override {
    if (wszClass == nullptr)
      return FALSE;
    const std::string name = Narrow(wszClass);
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A path without a class matches no name, not even an empty one.
    return !state_->path.className.empty() && NameEquals(state_->path.className, name) ? TRUE
                                                                                       : FALSE;
  }

 private:
  BOOL InNamespace(LPCWSTR machine, LPCWSTR nameSpace, bool orChild) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const ObjectPath& path = state_->path;
    // A path that names no namespace counts as relative to whichever one is asked about, so
    // neither argument is looked at.
    if (path.nameSpace.empty())
      return TRUE;
    // The server is compared before the namespace: the same namespace on another machine does not
    // match.
    if (nameSpace == nullptr || !IsLocalServer(path.server, machine))
      return FALSE;
    // A namespace argument that cannot be parsed gives FALSE, the same answer as a mismatch.
    std::optional<NamespaceName> wanted = NamespaceName::Parse(Narrow(nameSpace));
    if (!wanted)
      return FALSE;
    const NamespaceName own{path.nameSpace};
    return (orChild ? own.IsWithin(*wanted) : own == *wanted) ? TRUE : FALSE;
  }

  std::shared_ptr<PathState> state_;
};

}  // namespace

// Entry point for the class object: the factory it returns through out, as the interface riid,
// makes PathParser objects.
HRESULT CreateWbemPathFactory(REFIID riid, void** out) {
  return platform::com::ClassFactory<PathParser>::Create(riid, out);
}

}  // namespace platform::wmi
