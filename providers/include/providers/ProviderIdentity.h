// What tells the four providers apart: the class names their trace lines carry, the COM
// identity they register, the trace sub-key they switch tracing on with and the subprovider
// they create for each feature context.
#pragma once

#include "platform/com/guid.h"

namespace providers {

// Holds pointers to string literals and owns nothing. CProviderImpl and CProviderModule keep a
// reference to the identity they are given, so it must outlive them; the constants below have
// static storage and do. Being inline, each is one object however many sources of a program
// include this header.
struct ProviderIdentity {
  const char* name;               // "MuGant": the AppID's name
  const char* fileName;           // "MuGant.EXE", "MuVell.DLL": the AppID's file entry
  // Prefix of the function names in the trace: CProviderImpl joins it with the method, as in
  // "CMuVellImpl::Initialize", and uses it twice for its constructor.
  const char* implClass;          // "CMuGantImpl"
  const char* moduleClass;        // "CMuGantModule"
  // For MuVell the module's class table names the same constant; were the two to differ, the
  // registered class would not be one that DllGetClassObject can make.
  CLSID clsid;                    // the provider class
  // Is viProgId with the version added, and that version also ends traceSubKey: 1.01 in three
  // identities, 1.02 in WeBorq. A new version has to be entered in both.
  const char* progId;             // "MuGant.MuGantImpl.1.01"
  const char* viProgId;           // "MuGant.MuGantImpl"
  GUID appId;                     // also the type library's identifier
  // One backslash once compiled, between the file's name and the version. The extension is in
  // lower case here and in upper case in fileName.
  const char* traceSubKey;        // "MuGant.exe\\1.01"
  // Passed to the component assembly by InitializeInterfacePointers. The class it names must offer
  // IWbemProviderInit, IWbemServices and IComponentInit, or the creation is refused.
  const char* subproviderProgId;  // "KiGant.KiGantImpl", version independent
};

// {CF9609D0-2BE6-4ae0-9627-C0E82D07DABD}
inline constexpr CLSID CLSID_MuGantImpl = {
    0xCF9609D0, 0x2BE6, 0x4AE0, {0x96, 0x27, 0xC0, 0xE8, 0x2D, 0x07, 0xDA, 0xBD}};
// {5F747092-D9D8-423B-94CA-5F62BE8021FA}
inline constexpr GUID APPID_MuGant = {
    0x5F747092, 0xD9D8, 0x423B, {0x94, 0xCA, 0x5F, 0x62, 0xBE, 0x80, 0x21, 0xFA}};
// {5836B9C2-3917-4979-9100-4FB30AF0EF51}
inline constexpr CLSID CLSID_MuTropImpl = {
    0x5836B9C2, 0x3917, 0x4979, {0x91, 0x00, 0x4F, 0xB3, 0x0A, 0xF0, 0xEF, 0x51}};
// {532757DC-4F46-43EA-A64A-63A13EDA0DB6}
inline constexpr GUID APPID_MuTrop = {
    0x532757DC, 0x4F46, 0x43EA, {0xA6, 0x4A, 0x63, 0xA1, 0x3E, 0xDA, 0x0D, 0xB6}};
// {CE9DA407-CDCF-4481-BC78-1E9DCB4CBB4A}
inline constexpr CLSID CLSID_MuVellImpl = {
    0xCE9DA407, 0xCDCF, 0x4481, {0xBC, 0x78, 0x1E, 0x9D, 0xCB, 0x4C, 0xBB, 0x4A}};
// {9ABAD0B9-DE67-4BCE-B903-48D0FACF84E3}
inline constexpr GUID APPID_MuVell = {
    0x9ABAD0B9, 0xDE67, 0x4BCE, {0xB9, 0x03, 0x48, 0xD0, 0xFA, 0xCF, 0x84, 0xE3}};
// {4C132948-D764-4efe-8FA5-ACCF4F44C1B8}
inline constexpr CLSID CLSID_WeBorqImpl = {
    0x4C132948, 0xD764, 0x4EFE, {0x8F, 0xA5, 0xAC, 0xCF, 0x4F, 0x44, 0xC1, 0xB8}};
// {6AA09845-F4EC-4AE6-85F0-711B95B56884}
inline constexpr GUID APPID_WeBorq = {
    0x6AA09845, 0xF4EC, 0x4AE6, {0x85, 0xF0, 0x71, 0x1B, 0x95, 0xB5, 0x68, 0x84}};

// The values are matched to the fields by position. Neighbours of type const char* can be swapped
// without a compile error, so keep to the order of the struct.
inline constexpr ProviderIdentity kMuGant = {"MuGant",
                                             "MuGant.EXE",
                                             "CMuGantImpl",
                                             "CMuGantModule",
                                             CLSID_MuGantImpl,
                                             "MuGant.MuGantImpl.1.01",
                                             "MuGant.MuGantImpl",
                                             APPID_MuGant,
                                             "MuGant.exe\\1.01",
                                             "KiGant.KiGantImpl"};
inline constexpr ProviderIdentity kMuTrop = {"MuTrop",
                                             "MuTrop.EXE",
                                             "CMuTropImpl",
                                             "CMuTropModule",
                                             CLSID_MuTropImpl,
                                             "MuTrop.MuTropImpl.1.01",
                                             "MuTrop.MuTropImpl",
                                             APPID_MuTrop,
                                             "MuTrop.exe\\1.01",
                                             "KiTrop.KiTropImpl"};
// The one identity that belongs to a DLL: its module object is made with kInProcess, those of the
// others with kLocalServer in a program of their own.
inline constexpr ProviderIdentity kMuVell = {"MuVell",
                                             "MuVell.DLL",
                                             "CMuVellImpl",
                                             "CMuVellModule",
                                             CLSID_MuVellImpl,
                                             "MuVell.MuVellImpl.1.01",
                                             "MuVell.MuVellImpl",
                                             APPID_MuVell,
                                             "MuVell.dll\\1.01",
                                             "KiVell.KiVellImpl"};
inline constexpr ProviderIdentity kWeBorq = {"WeBorq",
                                             "WeBorq.EXE",
                                             "CWeBorqImpl",
                                             "CWeBorqModule",
                                             CLSID_WeBorqImpl,
                                             "WeBorq.WeBorqImpl.1.02",
                                             "WeBorq.WeBorqImpl",
                                             APPID_WeBorq,
                                             "WeBorq.exe\\1.02",
                                             "KiBorq.KiBorqImpl"};

}  // namespace providers
