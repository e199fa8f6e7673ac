// The type library YORB of the result code module Glyphor: the classes that encode a suite
// run's outcome into a result code and decode one again, their dual interfaces and identities.
// Callers (the test suite handler) include this header; the module implements it.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

// {1223CE22-DC7B-4CB4-9688-B78C4C9B6637}: the type library and, with the same GUID, the AppID.
inline constexpr GUID LIBID_YORB = {
    0x1223CE22, 0xDC7B, 0x4CB4, {0x96, 0x88, 0xB7, 0x8C, 0x4C, 0x9B, 0x66, 0x37}};
inline constexpr GUID APPID_YORB = LIBID_YORB;

// {07B4D248-1FEF-4EE4-A1B2-6D266C3FE43F}
inline constexpr CLSID CLSID_ReturnStatementEncoding = {
    0x07B4D248, 0x1FEF, 0x4EE4, {0xA1, 0xB2, 0x6D, 0x26, 0x6C, 0x3F, 0xE4, 0x3F}};
// {A1B21044-DC65-4C7F-A0BB-25136EE48AEC}
inline constexpr IID IID_IReturnStatementEncoding = {
    0xA1B21044, 0xDC65, 0x4C7F, {0xA0, 0xBB, 0x25, 0x13, 0x6E, 0xE4, 0x8A, 0xEC}};
// {F5AAFF2E-A513-4812-8AB2-68BB277452ED}
inline constexpr CLSID CLSID_ReturnStatementDecoding = {
    0xF5AAFF2E, 0xA513, 0x4812, {0x8A, 0xB2, 0x68, 0xBB, 0x27, 0x74, 0x52, 0xED}};
// {446EBC26-A133-4816-A23C-1F86CC486510}
inline constexpr IID IID_IReturnStatementDecoding = {
    0x446EBC26, 0xA133, 0x4816, {0xA2, 0x3C, 0x1F, 0x86, 0xCC, 0x48, 0x65, 0x10}};

namespace glyphor {

inline constexpr const char* kEncodingProgId = "YORB.ReturnStatementEncoding.3.01";
inline constexpr const char* kEncodingViProgId = "YORB.ReturnStatementEncoding";
inline constexpr const char* kDecodingProgId = "YORB.ReturnStatementDecoding.3.01";
inline constexpr const char* kDecodingViProgId = "YORB.ReturnStatementDecoding";

// ReturnValue of IReturnStatementEncoding::Initialize.
inline constexpr ULONG kEncodingDone = 0;
inline constexpr ULONG kEncodingInvalidArgument = 0xFFFFFFFFu;
inline constexpr ULONG kEncodingException = 99;

// ReturnValue of IReturnStatementDecoding::Initialize.
inline constexpr ULONG kDecodingDone = 0;
inline constexpr ULONG kDecodingCheckMismatch = 1;
inline constexpr ULONG kDecodingBadLength = 3;
inline constexpr ULONG kDecodingException = 99;

// A VersionOfTool of 255 asks for the version that "Versions.xml" gives the object's feature
// context (its feature name and version joined by "_").
inline constexpr BYTE kVersionFromFeature = 255;

}  // namespace glyphor

// Dual: the methods follow IDispatch's, with the DISPIDs in the comments. Every method answers
// S_OK but for a null out pointer (E_POINTER), a result text that cannot be allocated
// (E_OUTOFMEMORY) and an unforeseen failure of the XML result (E_FAIL); the outcome is in
// ReturnValue.
struct IReturnStatementEncoding : IDispatch {
  // 1: ReturnValue kEncodingDone, kEncodingInvalidArgument (a tool version of 128 or more, a
  // location or detail of 16 or more) or kEncodingException. Null BSTRs are empty texts.
  virtual HRESULT Initialize(BYTE VersionOfTool, USHORT InventoryChecksum,
                             USHORT SystemOperatingTime, USHORT ErrorsDetected, BSTR Ecs1,
                             BYTE Location1, BYTE Detail1, BSTR Ecs2, BYTE Location2, BYTE Detail2,
                             BSTR SerialNo, ULONG* ReturnValue) = 0;
  // 2: the code of the last successful encoding in dash-separated groups; empty before the
  // first. The caller frees the BSTR.
  virtual HRESULT GetYorbCode(BSTR* ReturnValue) = 0;
};

struct IReturnStatementDecoding : IDispatch {
  // 1: ReturnValue kDecodingDone, kDecodingCheckMismatch, kDecodingBadLength or
  // kDecodingException. InventoryInformation is not evaluated; the first two characters of
  // LanguageCode are kept and do not change the result.
  virtual HRESULT Initialize(BSTR YORBCode, BSTR SystemSerialNumber, BSTR InventoryInformation,
                             BSTR LanguageCode, ULONG* ReturnValue) = 0;
  // 2: the XML description of the last decoded code, or the "not initialized" form.
  virtual HRESULT GetXmlResult(BSTR* ReturnValue) = 0;
  // 3: sets the folder of "Versions.xml" and "ExtEcs.xml" for every object of the module;
  // pReturnValue 0.
  virtual HRESULT SetPathXml(BSTR sPathXml, ULONG* pReturnValue) = 0;
};

WENDREL_COM_IID(IReturnStatementEncoding, IID_IReturnStatementEncoding)
WENDREL_COM_IID(IReturnStatementDecoding, IID_IReturnStatementDecoding)
