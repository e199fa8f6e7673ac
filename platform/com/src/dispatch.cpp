// Name lookup and member dispatch over a dual interface's table.
#include <cwctype>

#include "platform/com/dispatch.h"

namespace platform::com {
namespace {

// Serves the name lookup and invocation parts of IDispatch from a table of entries. A caller turns
// a member name into an id with DispatchGetIDsOfNames, then hands that id to DispatchInvoke, which
// checks the shape of the arguments and calls the entry's put, method or get function. No state is
// kept between calls, and both searches stop at the first match, so table order decides between
// duplicates.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (std::towlower(*a) != std::towlower(*b))
      return false;
  }
  // Equal only when both texts ended together: "Name" against "NameX" stops with 0 against X and
  // fails.
  return *a == *b;
}

const DispatchEntry* Find(std::span<const DispatchEntry> table, DISPID id) {
  for (const DispatchEntry& entry : table) {
    if (entry.id == id)
      return &entry;
  }
  return nullptr;
}

}  // namespace

HRESULT DispatchGetIDsOfNames(std::span<const DispatchEntry> table, LPOLESTR* names, UINT count,
                              DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0)
    return E_INVALIDARG;
  // Only member names are known: parameter names (the later names) stay unknown.
  for (UINT i = 0; i < count; ++i)
    ids[i] = DISPID_UNKNOWN;
  if (names[0] == nullptr)
    return DISP_E_UNKNOWNNAME;
  for (const DispatchEntry& entry : table) {
    if (SameName(entry.name, names[0])) {
      ids[0] = entry.id;
      // With count 3 and a known member, ids becomes its id followed by two DISPID_UNKNOWN, and
      // the call still reports an unknown name.
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT DispatchInvoke(std::span<const DispatchEntry> table, IDispatch* self, DISPID id, WORD flags,
                       DISPPARAMS* params, VARIANT* result, UINT* arg_error) {
  const DispatchEntry* entry = Find(table, id);
  if (entry == nullptr)
    return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS empty{nullptr, nullptr, 0, 0};
  if (params == nullptr)
    params = &empty;
  if (params->cArgs > 0 && params->rgvarg == nullptr)
    return E_INVALIDARG;
  // VariantInit does not release an earlier value. The error returns above leave the result
  // untouched; those below leave it VT_EMPTY.
  if (result != nullptr)
    VariantInit(result);

  // Either put flag wins over method and get flags, and the put function is not told which of the
  // two was set.
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put) {
    if (entry->put == nullptr)
      return DISP_E_MEMBERNOTFOUND;
    // The new value travels as the one named argument, DISPID_PROPERTYPUT.
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTFOUND;
    }
    return entry->put(self, params, nullptr, arg_error, VT_EMPTY);
  }
  if (params->cNamedArgs != 0)
    return DISP_E_NONAMEDARGS;
  // Automation clients often ask for a method as DISPATCH_METHOD | DISPATCH_PROPERTYGET.
  if ((flags & DISPATCH_METHOD) != 0 && entry->method != nullptr) {
    return entry->method(self, params, result, arg_error, entry->result_type);
  }
  if ((flags & DISPATCH_PROPERTYGET) != 0) {
    if (entry->get != nullptr)
      return entry->get(self, params, result, arg_error, entry->result_type);
    // A get request falls back to the method, but DISPATCH_METHOD alone does not reach a getter.
    if (entry->method != nullptr) {
      return entry->method(self, params, result, arg_error, entry->result_type);
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace platform::com
