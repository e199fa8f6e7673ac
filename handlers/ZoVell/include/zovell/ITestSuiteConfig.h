// The test suite configuration handler's dual interface ITestSuiteConfig and the identities of
// its class, as its callers (the test suite configuration subprovider) and the server share
// them. The handler is a local server: a process that calls it links the library zovell_ps,
// whose proxies and stubs carry ITestSuiteConfig and IComponentInit across the process border,
// and calls zovell::RegisterTestSuiteConfigMarshallers() before it creates the handler.
#pragma once

#include <span>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/types.h"

// {5568A72F-9F41-4E33-B532-8BBF7F4B9C46}
inline constexpr CLSID CLSID_TestSuiteConfig = {
    0x5568A72F, 0x9F41, 0x4E33, {0xB5, 0x32, 0x8B, 0xBF, 0x7F, 0x4B, 0x9C, 0x46}};
// {397F4575-7B8D-4794-83A6-9BDAB745BB3C}: the type library and, with the same GUID, the AppID.
inline constexpr GUID LIBID_ZoVell = {
    0x397F4575, 0x7B8D, 0x4794, {0x83, 0xA6, 0x9B, 0xDA, 0xB7, 0x45, 0xBB, 0x3C}};
inline constexpr GUID APPID_ZoVell = LIBID_ZoVell;
// {8FB688ED-264C-4392-BFCA-192813ED83DC}
inline constexpr IID IID_ITestSuiteConfig = {
    0x8FB688ED, 0x264C, 0x4392, {0xBF, 0xCA, 0x19, 0x28, 0x13, 0xED, 0x83, 0xDC}};

namespace zovell {

inline constexpr const char* kProgId = "ZoVell.TestSuiteConfig.1.01";
inline constexpr const char* kViProgId = "ZoVell.TestSuiteConfig";

// Answers of the methods besides S_OK.
inline constexpr HRESULT kNotFound = -1;     // no file loaded, ID not found, suite not started
inline constexpr HRESULT kNotLoadable = -2;  // no current tool, file not loadable

}  // namespace zovell

// Booleans are VARIANT_BOOL values written as 1 (true) and 0 (false). The DISPIDs follow the
// methods from 1.
struct ITestSuiteConfig : IDispatch {
  virtual HRESULT ResetConfigFileList() = 0;
  virtual HRESULT GetNextConfigFile(VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT ResetToolList() = 0;
  virtual HRESULT GetNextTool(VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT ResetLangData() = 0;
  // One configuration row; the texts are new BSTRs the caller frees.
  virtual HRESULT GetNextLangData(BSTR* bstrConfigFile, BSTR* bstrTestSuite, BSTR* bstrType,
                                  BSTR* bstrToolName, BSTR* bstrLevel, ULONG* ulCycles,
                                  VARIANT_BOOL* fSelected, BSTR* bstrToolArea,
                                  BSTR* bstrDescription, BSTR* bstrLang,
                                  VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT SetID(ULONG ulID, VARIANT_BOOL* ReturnValue) = 0;
  virtual HRESULT Select(ULONG ulID, BSTR bstrConfigFile) = 0;
  virtual HRESULT Unselect(ULONG ulID, BSTR bstrConfigFile) = 0;
  virtual HRESULT SaveConfigFile() = 0;
  virtual HRESULT Start(BSTR ConfigFile, BSTR TestSuite) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Resume() = 0;
  virtual HRESULT IsRunning(VARIANT_BOOL* ReturnValue) = 0;
};

WENDREL_COM_IID(ITestSuiteConfig, IID_ITestSuiteConfig)

namespace zovell {

// The names and DISPIDs of ITestSuiteConfig for its IDispatch, on the server and on the proxy.
std::span<const platform::com::DispatchEntry> TestSuiteConfigDispatchTable();

// Registers the marshallers of ITestSuiteConfig and IComponentInit in this process; true. The
// library also does so when it is loaded, but a caller that names no symbol of it may find it
// dropped from its links, so callers make this call.
bool RegisterTestSuiteConfigMarshallers();

}  // namespace zovell
