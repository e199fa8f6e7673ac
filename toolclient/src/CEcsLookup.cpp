// Extended error codes from "ExtEcs.xml", read through the DOM document of the platform layer
// created by its ProgID.
#include "toolclient/CEcsLookup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/com/runtime.h"
#include "platform/text.h"
#include "text_util.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

constexpr const char* kDocumentProgId = "MSXML.DOMDocument";

// A name of a file in the program folder, not a path that could lead elsewhere.
bool IsPlainFileName(const std::string& name) {
  // The NUL test is needed because a std::string can carry one in its middle, where functions that
  // read C strings would take the name as ended.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// The code text goes into an XPath literal: only characters that cannot end it.
bool IsCodeText(const std::string& text) {
  // A quote, a blank or a bracket makes the text unfit, and so does a length above 32. The cast to
  // unsigned char keeps bytes above 0x7F from reaching isalnum as negative values, which is
  // undefined.
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

// `length` counts the terminating NUL: with 4, at most 3 bytes of text arrive. A null buffer or a
// zero length copies nothing, which also keeps length - 1 from wrapping around.
void CopyText(const std::string& text, LPSTR buffer, DWORD length) {
  if (buffer == nullptr || length == 0)
    return;
  std::string cut = toolclient::detail::CutUtf8(text, length - 1);
  std::snprintf(buffer, length, "%s", cut.c_str());
}

}  // namespace

// The result is kept because only a successful call, S_FALSE included, may be balanced by
// CoUninitialize in the destructor. COM counts per thread, so the object has to be destroyed on
// the thread that made it.
CEcsLookup::CEcsLookup() : m_hrCom(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

CEcsLookup::~CEcsLookup() {
  // The document goes before the thread leaves COM.
  m_pAttribute = nullptr;
  m_pNode = nullptr;
  m_pDocument = nullptr;
  if (SUCCEEDED(m_hrCom))
    CoUninitialize();
}

// Drops the results of the previous lookup first, so a failed load leaves no document or node of
// an earlier file behind.
bool CEcsLookup::Load(const std::string& file_name) {
  m_pAttribute = nullptr;
  m_pNode = nullptr;
  m_pDocument = nullptr;
  if (!IsPlainFileName(file_name))
    return false;
  CLSID clsid{};
  std::wstring prog_id = platform::Utf8ToWide(kDocumentProgId);
  if (FAILED(CLSIDFromProgID(prog_id.c_str(), &clsid)))
    return false;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(&m_pDocument))) ||
      !m_pDocument) {
    m_pDocument = nullptr;
    return false;
  }
  // With async off, load returns only after the file is parsed, so the caller can query the
  // document at once.
  m_pDocument->put_async(VARIANT_FALSE);
  std::string path = (toolclient::ToolProgram::Instance().ProgramFolder() / file_name).string();
  ComVariant source;
  source.vt = VT_BSTR;
  source.bstrVal = platform::com::BstrFromUtf8(path);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  // The comparison is with S_OK because load reports an unreadable or malformed file as S_FALSE,
  // which SUCCEEDED would accept.
  if (source.bstrVal == nullptr || m_pDocument->load(source, &loaded) != S_OK ||
      loaded != VARIANT_TRUE) {
    m_pDocument = nullptr;
    return false;
  }
  return true;
}

// Parses the file anew on each call, then takes the first node that matches. If that node lacks
// the attribute, the answer is nullopt; later matches are not tried.
std::optional<std::string> CEcsLookup::FindAttribute(const std::string& file_name,
                                                     const std::string& xpath,
                                                     const std::string& attribute) {
  if (!Load(file_name))
    return std::nullopt;
  ComBstr query = ComBstr::FromUtf8(xpath);
  // A query without a match gives S_FALSE, hence the test for S_OK.
  if (query.Get() == nullptr || m_pDocument->selectSingleNode(query, &m_pNode) != S_OK ||
      !m_pNode) {
    return std::nullopt;
  }
  ComPtr<IXMLDOMElement> element;
  if (FAILED(m_pNode->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element))) ||
      !element) {
    return std::nullopt;
  }
  ComBstr name = ComBstr::FromUtf8(attribute);
  if (name.Get() == nullptr || element->getAttributeNode(name, &m_pAttribute) != S_OK ||
      !m_pAttribute) {
    return std::nullopt;
  }
  ComVariant value;
  if (m_pAttribute->get_value(&value) != S_OK || value.vt != VT_BSTR)
    return std::nullopt;
  return platform::com::Utf8FromBstr(value.bstrVal);
}

std::optional<std::string> CEcsLookup::FindCode(const std::string& file_name,
                                                const std::string& tool_error_code) {
  if (!IsCodeText(tool_error_code))
    return std::nullopt;
  return FindAttribute(file_name, "/ECS/Details/Detail[@ToolErrorCode='" + tool_error_code + "']",
                       "Code");
}

// Makes up to three lookups, from the most specific entry to the most general. An entry without a
// Code attribute counts as not found, and the next query follows.
std::optional<std::string> CEcsLookup::FindCode(const std::string& file_name,
                                                const std::string& tool_error_code,
                                                const std::string& test_name) {
  if (!IsCodeText(tool_error_code) || !IsCodeText(test_name))
    return std::nullopt;
  // The tool's own entry wins over one for every tool.
  std::optional<std::string> own =
      FindAttribute(file_name,
                    "/ECS/Details/Detail[@TestName='" + test_name + "' and @ToolErrorCode='" +
                        tool_error_code + "']",
                    "Code");
  if (own)
    return own;
  // A tool whose codes are not its own (event ids, a server's event codes) names one Code for
  // every code without an entry: its entry without a ToolErrorCode.
  std::optional<std::string> every = FindAttribute(
      file_name, "/ECS/Details/Detail[@TestName='" + test_name + "' and not(@ToolErrorCode)]",
      "Code");
  if (every)
    return every;
  // The not(@TestName) condition keeps another tool's entry for the same code from answering.
  return FindAttribute(
      file_name, "/ECS/Details/Detail[not(@TestName) and @ToolErrorCode='" + tool_error_code + "']",
      "Code");
}

// The buffer is filled in either case, with kDefaultCode when nothing was found; only the return
// value tells the two apart.
BOOL CEcsLookup::GetCode(LPCSTR file_name, LPCSTR tool_error_code, LPSTR buffer, DWORD length) {
  std::optional<std::string> code;
  if (file_name != nullptr && tool_error_code != nullptr)
    code = FindCode(file_name, tool_error_code);
  CopyText(code.value_or(kDefaultCode), buffer, length);
  return code ? TRUE : FALSE;
}

// Base 0 lets the prefix decide: "0x1F" gives 31, "010" gives 8. A code that doesn't start with a
// number gives 0 with TRUE, so 0 alone does not mean that nothing was found.
BOOL CEcsLookup::GetCodeNumber(LPCSTR file_name, LPCSTR tool_error_code, DWORD* number) {
  std::optional<std::string> code;
  if (file_name != nullptr && tool_error_code != nullptr)
    code = FindCode(file_name, tool_error_code);
  if (number != nullptr)
    *number = code ? static_cast<DWORD>(std::strtoul(code->c_str(), nullptr, 0)) : 0;
  return code ? TRUE : FALSE;
}

BOOL CEcsLookup::GetAttribute(LPCSTR file_name, LPCSTR xpath, LPCSTR attribute, LPSTR buffer,
                              DWORD length) {
  std::optional<std::string> value;
  if (file_name != nullptr && xpath != nullptr && attribute != nullptr)
    value = FindAttribute(file_name, xpath, attribute);
  CopyText(value.value_or(kDefaultAttribute), buffer, length);
  return value ? TRUE : FALSE;
}

// The leading :: is essential: without it the method would call itself without end.
BOOL CEcsLookup::GetModuleDir(LPSTR buffer, DWORD size) {
  return ::GetModuleDir(buffer, size);
}

namespace toolclient {

// Packs the low four bits of both numbers into one byte: code 0x12 with sub code 3 gives 0x123,
// cut to 0x23.
BYTE EcsExtension(DWORD code, DWORD sub_code) {
  auto value = static_cast<BYTE>((((code & 0xFF) << 4) | (sub_code & 0x0F)) & 0xFF);
  // A zero that arises only from cut bits becomes 0xFF: code 0x10 with sub code 0 shifts to 0x100,
  // whose low byte is 0. Zero remains when the low bytes of both are zero.
  if (value == 0 && ((code & 0xFF) != 0 || (sub_code & 0xFF) != 0))
    return 0xFF;
  return value;
}

}  // namespace toolclient
