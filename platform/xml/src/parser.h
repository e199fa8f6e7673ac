// Loading a document: reading a local file within the size limit, turning its bytes into UTF-8,
// parsing with pugixml and the well-formedness checks pugixml leaves out. No document type
// declaration is accepted, so no entity is ever defined, let alone fetched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tree.h"
#include "xml_text.h"

namespace platform::xml {

// Why a load failed, as IXMLDOMParseError tells it.
struct LoadFailure {
  HRESULT code = S_OK;
  std::string reason;
  Location where;  // line 0: the failure has no place in the text
};

// True for text that names a URL (a scheme such as "http:" or "file:") or a network path
// rather than a local file.
bool IsUrl(std::string_view path);

// A path as the system's code writes it ("C:\dir\file" style separators allowed) in the form
// of this system.
std::string LocalPath(std::string_view path);

// The whole file, at most kMaxDocumentBytes.
bool ReadDocumentFile(std::string_view path, std::string* bytes, LoadFailure* failure);

// The text of a file's bytes as UTF-8: a byte order mark (UTF-8, UTF-16 LE or BE) decides, then
// UTF-16 without one, then the encoding the XML declaration names (UTF-8, ISO-8859-1,
// windows-1252, US-ASCII).
bool DecodeDocumentBytes(std::string_view bytes, std::string* text, LoadFailure* failure);

// Parses UTF-8 text into a new tree; null with `failure` filled when it is not a well-formed
// document.
std::shared_ptr<Tree> ParseDocument(std::string text, bool preserve_white_space,
                                    LoadFailure* failure);

}  // namespace platform::xml
