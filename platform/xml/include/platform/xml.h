// The XML area: the document classes that CoCreateInstance makes by the ProgIDs system code
// uses, their registration in HKEY_CLASSES_ROOT, and the limits and error codes of loading.
// The interfaces themselves are in platform/xml/dom.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/guid.h"
#include "platform/error.h"
#include "platform/xml/dom.h"

// {46D0E8DA-66F1-4116-9B27-3B8A651F1010}
inline constexpr CLSID CLSID_DOMDocument = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x10}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1011}
inline constexpr CLSID CLSID_FreeThreadedDOMDocument = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x11}};

namespace platform::xml {

inline constexpr const char* kDomDocumentProgId = "MSXML.DOMDocument";
inline constexpr const char* kFreeThreadedDomDocumentProgId = "MSXML2.FreeThreadedDOMDocument";

// The file that serves both classes; it installs into lib/.
inline constexpr const char* kDocumentModuleName = "xmldom.so";

// Documents larger than this are refused before they are parsed.
inline constexpr std::uint64_t kMaxDocumentBytes = 64ull * 1024 * 1024;

// IXMLDOMParseError::errorCode values. File problems carry the Win32 code as an HRESULT.
inline constexpr HRESULT kErrorFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
inline constexpr HRESULT kErrorPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
inline constexpr HRESULT kErrorAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
inline constexpr HRESULT kErrorReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
inline constexpr HRESULT kErrorNotLocalFile = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
inline constexpr HRESULT kErrorTooLarge = static_cast<HRESULT>(0xC00CE001u);
inline constexpr HRESULT kErrorEncoding = static_cast<HRESULT>(0xC00CE002u);
inline constexpr HRESULT kErrorInvalidCharacter = static_cast<HRESULT>(0xC00CE003u);
inline constexpr HRESULT kErrorSyntax = static_cast<HRESULT>(0xC00CE004u);
inline constexpr HRESULT kErrorTagMismatch = static_cast<HRESULT>(0xC00CE005u);
inline constexpr HRESULT kErrorUnclosedElement = static_cast<HRESULT>(0xC00CE006u);
inline constexpr HRESULT kErrorNoDocumentElement = static_cast<HRESULT>(0xC00CE007u);
inline constexpr HRESULT kErrorSecondDocumentElement = static_cast<HRESULT>(0xC00CE008u);
inline constexpr HRESULT kErrorTextOutsideElement = static_cast<HRESULT>(0xC00CE009u);
inline constexpr HRESULT kErrorDuplicateAttribute = static_cast<HRESULT>(0xC00CE00Au);
inline constexpr HRESULT kErrorUndefinedEntity = static_cast<HRESULT>(0xC00CE00Bu);
inline constexpr HRESULT kErrorBadReference = static_cast<HRESULT>(0xC00CE00Cu);
inline constexpr HRESULT kErrorDtdProhibited = static_cast<HRESULT>(0xC00CE00Du);
inline constexpr HRESULT kErrorMisplacedDeclaration = static_cast<HRESULT>(0xC00CE00Eu);

// A document object made in this process, without the registry (for the layer's own use and
// for tests; system code creates documents by ProgID).
HRESULT CreateDocument(REFIID riid, void** out);

// Writes the CLSIDs and ProgIDs of both classes into HKEY_CLASSES_ROOT with `module_path` as
// their in-process server; what the module's DllRegisterServer does for itself. E_INVALIDARG
// for an empty path, SELFREG_E_CLASS when a key cannot be written.
HRESULT RegisterDocumentClasses(const std::string& module_path);
HRESULT UnregisterDocumentClasses();

// The module to register: lib/xmldom.so of the installation the running program belongs to,
// else the module of the build tree; empty when neither exists.
std::string DocumentModulePath();

}  // namespace platform::xml
