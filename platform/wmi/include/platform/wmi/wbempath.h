// The WMI path parser: IWbemPath and IWbemPathKeyList, with their IIDs and flag values. An object
// of CLSID_WbemDefPath (wbemcli.h; CoCreateInstance reaches it once RegisterWmiClasses() has run)
// reads one object path with SetText and hands out its server, namespaces, class and keys.
//
// Text out: every method that fills a caller's buffer takes its size in wide characters in
// *puBuffLength (and the like). A null buffer asks for the size: S_OK with the size needed,
// terminating NUL included. A buffer too small gives WBEM_E_BUFFER_TOO_SMALL with that size and
// is left untouched. A null size pointer is WBEM_E_INVALID_PARAMETER.
//
// Keys as GetKey2 gives them: strings (and references, which are quoted paths) as VT_BSTR with
// CIM_STRING; integers that fit 32 signed bits as VT_I4 with CIM_SINT32, those that fit only 32
// unsigned bits as VT_UI4 with CIM_UINT32, wider ones as decimal VT_BSTR with CIM_SINT64 or
// CIM_UINT64 (WMI's form of 64-bit values); reals as VT_R8 with CIM_REAL64; TRUE and FALSE as
// VT_BOOL with CIM_BOOLEAN. The type is the one the value shows: a path carries no class.
//
// GetText spells keys in canonical order (sorted by name, as __RELPATH does) and quotes strings
// with \" and \\ escaped; WBEMPATH_GET_ORIGINAL gives back the text given to SetText.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/types.h"
#include "platform/wmi/wbemcli.h"

// {3BC15AF2-736C-477E-9E51-238AF8667DCC}
inline constexpr IID IID_IWbemPath = {
    0x3BC15AF2, 0x736C, 0x477E, {0x9E, 0x51, 0x23, 0x8A, 0xF8, 0x66, 0x7D, 0xCC}};
// {9AE62877-7544-4BB0-AA26-A13824659ED6}
inline constexpr IID IID_IWbemPathKeyList = {
    0x9AE62877, 0x7544, 0x4BB0, {0xAA, 0x26, 0xA1, 0x38, 0x24, 0x65, 0x9E, 0xD6}};

// SetText modes. A path with a server is always accepted; a path without one needs
// ACCEPT_RELATIVE or ACCEPT_ALL; an empty text (which clears the object) and a server alone
// ("\\SERVER") need ACCEPT_ALL. SINGLE_IDENT_AS_NS reads a lone name ("root") as a namespace
// rather than a class.
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_RELATIVE = 0x1;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ABSOLUTE = 0x2;
inline constexpr ULONG WBEMPATH_CREATE_ACCEPT_ALL = 0x4;
inline constexpr ULONG WBEMPATH_TREAT_SINGLE_IDENT_AS_NS = 0x8;

// GetText forms; at most one besides the obsolete COMPRESSED, which changes nothing. Without
// one: "namespace:relpath" (no server), the relative path when there is no namespace.
// SERVER_TOO puts "\\server\" in front ("\\.\" when the path names none).
inline constexpr LONG WBEMPATH_COMPRESSED = 0x1;
inline constexpr LONG WBEMPATH_GET_RELATIVE_ONLY = 0x2;
inline constexpr LONG WBEMPATH_GET_SERVER_TOO = 0x4;
inline constexpr LONG WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY = 0x8;
inline constexpr LONG WBEMPATH_GET_NAMESPACE_ONLY = 0x10;
inline constexpr LONG WBEMPATH_GET_ORIGINAL = 0x20;

// IWbemPathKeyList::GetKey value forms: 0 gives the value's binary form (the size in bytes: a
// string as wide characters with a NUL, integers in 4 or 8 bytes by their apparent type, a
// boolean as a VARIANT_BOOL, a real as a double); TEXT gives it as text, QUOTEDTEXT with strings
// quoted (the sizes in wide characters).
inline constexpr ULONG WBEMPATH_TEXT = 0x1;
inline constexpr ULONG WBEMPATH_QUOTEDTEXT = 0x2;

// GetInfo bits.
inline constexpr ULONGLONG WBEMPATH_INFO_ANON_LOCAL_MACHINE = 0x1;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_MACHINE_NAME = 0x2;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_CLASS_REF = 0x4;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_INST_REF = 0x8;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_SUBSCOPES = 0x10;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_COMPOUND = 0x20;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_V2_REF_PATHS = 0x40;
inline constexpr ULONGLONG WBEMPATH_INFO_HAS_IMPLIED_KEY = 0x80;
inline constexpr ULONGLONG WBEMPATH_INFO_CONTAINS_SINGLETON = 0x100;
inline constexpr ULONGLONG WBEMPATH_INFO_V1_COMPLIANT = 0x200;
inline constexpr ULONGLONG WBEMPATH_INFO_V2_COMPLIANT = 0x400;
inline constexpr ULONGLONG WBEMPATH_INFO_CIM_COMPLIANT = 0x800;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_SINGLETON = 0x1000;
inline constexpr ULONGLONG WBEMPATH_INFO_IS_PARENT = 0x2000;
inline constexpr ULONGLONG WBEMPATH_INFO_SERVER_NAMESPACE_ONLY = 0x4000;
inline constexpr ULONGLONG WBEMPATH_INFO_NATIVE_PATH = 0x8000;
inline constexpr ULONGLONG WBEMPATH_INFO_WMI_PATH = 0x10000;
inline constexpr ULONGLONG WBEMPATH_INFO_PATH_HAD_SERVER = 0x20000;

// The keys of a path's class part. The list is a view of its path object: a later SetText or a
// change through either interface shows in both. Flags the methods do not name must be 0.
struct IWbemPathKeyList : IUnknown {
  virtual HRESULT GetCount(ULONG* puKeyCount) = 0;
  // uCimType says how pKeyVal reads: a wide string for CIM_STRING, CIM_REFERENCE and
  // CIM_DATETIME, an integer of the type's width, a VARIANT_BOOL, a float or a double.
  virtual HRESULT SetKey(LPCWSTR wszName, ULONG uFlags, ULONG uCimType, LPVOID pKeyVal) = 0;
  // The value is converted to uCimType (CIM_EMPTY: taken as it is). A key of the same name
  // (without case) is replaced; "" names the implied key of Class="x". Ends a singleton.
  virtual HRESULT SetKey2(LPCWSTR wszName, ULONG uFlags, ULONG uCimType, VARIANT* pKeyVal) = 0;
  virtual HRESULT GetKey(ULONG uKeyIx, ULONG uFlags, ULONG* puNameBufSize, LPWSTR pszKeyName,
                         ULONG* puKeyValBufSize, LPVOID pKeyVal, ULONG* puApparentCimType) = 0;
  // Keys in the order of the path text; an implied key has the name "". pKeyValue is an out
  // parameter: it is overwritten, not cleared.
  virtual HRESULT GetKey2(ULONG uKeyIx, ULONG uFlags, ULONG* puNameBufSize, LPWSTR pszKeyName,
                          VARIANT* pKeyValue, ULONG* puApparentCimType) = 0;
  virtual HRESULT RemoveKey(LPCWSTR wszName, ULONG uFlags) = 0;
  virtual HRESULT RemoveAllKeys(ULONG uFlags) = 0;
  // TRUE: Class=@ (the keys go); FALSE: no longer a singleton.
  virtual HRESULT MakeSingleton(BOOLEAN bSet) = 0;
  virtual HRESULT GetInfo(ULONG uRequestedInfo, ULONGLONG* puResponse) = 0;
  // The key part as it follows the class name: K1=v1,K2="v2", "v" for an implied key, @.
  virtual HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) = 0;
};

struct IWbemPath : IUnknown {
  // A malformed text gives WBEM_E_INVALID_OBJECT_PATH and leaves the object as it was.
  virtual HRESULT SetText(ULONG uMode, LPCWSTR pszPath) = 0;
  virtual HRESULT GetText(LONG lFlags, ULONG* puBuffLength, LPWSTR pszText) = 0;
  virtual HRESULT GetInfo(ULONG uRequestedInfo, ULONGLONG* puResponse) = 0;
  // A null name removes the server.
  virtual HRESULT SetServer(LPCWSTR Name) = 0;
  // WBEM_E_NOT_AVAILABLE when the path names no server.
  virtual HRESULT GetServer(ULONG* puNameBufLength, LPWSTR pName) = 0;
  virtual HRESULT GetNamespaceCount(ULONG* puCount) = 0;
  // Inserts a namespace part before the one at uIndex (uIndex = count appends).
  virtual HRESULT SetNamespaceAt(ULONG uIndex, LPCWSTR pszName) = 0;
  virtual HRESULT GetNamespaceAt(ULONG uIndex, ULONG* puNameBufLength, LPWSTR pName) = 0;
  virtual HRESULT RemoveNamespaceAt(ULONG uIndex) = 0;
  virtual HRESULT RemoveAllNamespaces() = 0;
  // Scopes (compound paths) are not part of the paths this parser reads: there are none.
  virtual HRESULT GetScopeCount(ULONG* puCount) = 0;
  virtual HRESULT SetScope(ULONG uIndex, LPWSTR pszClass) = 0;
  virtual HRESULT SetScopeFromText(ULONG uIndex, LPWSTR pszText) = 0;
  virtual HRESULT GetScope(ULONG uIndex, ULONG* puClassNameBufSize, LPWSTR pszClass,
                           IWbemPathKeyList** pKeyList) = 0;
  virtual HRESULT GetScopeAsText(ULONG uIndex, ULONG* puTextBufSize, LPWSTR pszText) = 0;
  virtual HRESULT RemoveScope(ULONG uIndex) = 0;
  virtual HRESULT RemoveAllScopes() = 0;
  virtual HRESULT SetClassName(LPCWSTR Name) = 0;
  // WBEM_E_INVALID_OBJECT_PATH when the path has no class part (a namespace, or nothing set).
  virtual HRESULT GetClassName(ULONG* puBuffLength, LPWSTR pszName) = 0;
  // WBEM_E_INVALID_OBJECT_PATH when the path has no class part.
  virtual HRESULT GetKeyList(IWbemPathKeyList** pOut) = 0;
  virtual HRESULT CreateClassPart(LONG lFlags, LPCWSTR Name) = 0;
  virtual HRESULT DeleteClassPart(LONG lFlags) = 0;
  // TRUE when the path names no namespace, or names wszNamespace (without case) on a server
  // that is local or wszMachine. IsRelativeOrChild also takes namespaces below wszNamespace.
  virtual BOOL IsRelative(LPWSTR wszMachine, LPWSTR wszNamespace) = 0;
  virtual BOOL IsRelativeOrChild(LPWSTR wszMachine, LPWSTR wszNamespace, LONG lFlags) = 0;
  // TRUE when the path names no server, ".", this machine or wszMachine.
  virtual BOOL IsLocal(LPCWSTR wszMachine) = 0;
  virtual BOOL IsSameClassName(LPCWSTR wszClass) = 0;
};

WENDREL_COM_IID(IWbemPath, IID_IWbemPath)
WENDREL_COM_IID(IWbemPathKeyList, IID_IWbemPathKeyList)
