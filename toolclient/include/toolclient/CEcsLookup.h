// The lookup of the suite's extended error code for a tool error code in "ExtEcs.xml" beside
// the program: root "ECS", elements "Detail" under "Details" with the attributes ToolErrorCode
// ("0x%04X") and Code. Created per error report; any failure gives the default.
#pragma once

#include <optional>
#include <string>

#include "platform/com/ptr.h"
#include "platform/types.h"
#include "platform/xml/dom.h"

class CEcsLookup {
 public:
  static constexpr const char* kDefaultCode = "GXX";
  static constexpr const char* kDefaultAttribute = "0";
  static constexpr const char* kFileName = "ExtEcs.xml";

  // Joins the thread to COM (multithreaded) unless it has joined already, for the document.
  CEcsLookup();
  ~CEcsLookup();
  CEcsLookup(const CEcsLookup&) = delete;
  CEcsLookup& operator=(const CEcsLookup&) = delete;

  // The Code of the first Detail whose ToolErrorCode equals `tool_error_code` (such as
  // "0x0B07") in the file `file_name` of the program folder, into `buffer` (at most
  // length - 1 characters); "GXX" and FALSE when the file, the element or the attribute is
  // missing. The file name must be a plain name and the code text letters, digits, '-' or '_'.
  BOOL GetCode(LPCSTR file_name, LPCSTR tool_error_code, LPSTR buffer, DWORD length);
  // The same Code read as a number by the C rules ("0x" hexadecimal, a leading "0" octal, else
  // decimal); 0 and FALSE when not found.
  BOOL GetCodeNumber(LPCSTR file_name, LPCSTR tool_error_code, DWORD* number);
  // The general form: `attribute` of the first node `xpath` selects; "0" and FALSE when not
  // found.
  BOOL GetAttribute(LPCSTR file_name, LPCSTR xpath, LPCSTR attribute, LPSTR buffer, DWORD length);
  // The program folder.
  static BOOL GetModuleDir(LPSTR buffer, DWORD size);

  // The Code for a tool error code text, or nothing.
  std::optional<std::string> FindCode(const std::string& file_name,
                                      const std::string& tool_error_code);
  // The Code of the Detail that names the tool (its attribute TestName, the TestName of the
  // tool's records) and the code, else of the tool's Detail without a ToolErrorCode (which holds
  // for every other code of the tool), else of one that names no tool and so holds for every
  // tool: the tools share the file, and one tool's code must never map to another tool's
  // finding. Nothing for a Detail of another tool only.
  std::optional<std::string> FindCode(const std::string& file_name,
                                      const std::string& tool_error_code,
                                      const std::string& test_name);
  std::optional<std::string> FindAttribute(const std::string& file_name, const std::string& xpath,
                                           const std::string& attribute);

 private:
  bool Load(const std::string& file_name);

  HRESULT m_hrCom;
  platform::com::ComPtr<IXMLDOMDocument> m_pDocument;
  platform::com::ComPtr<IXMLDOMNode> m_pNode;
  platform::com::ComPtr<IXMLDOMAttribute> m_pAttribute;
};

namespace toolclient {

// The extension of an extended code (ECSExt): the low 8 bits of the mapped code's number
// shifted left by 4 and joined with the low 4 bits of the sub code, kept to 8 bits; 255 when
// that is 0 although the low byte of the code or of the sub code is not.
BYTE EcsExtension(DWORD code, DWORD sub_code);

}  // namespace toolclient
