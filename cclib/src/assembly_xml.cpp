// XML reading through the DOM object of the platform layer.
#include "assembly_xml.h"

#include "platform/com/runtime.h"
#include "platform/text.h"

namespace cclib::detail {

using platform::com::ComBstr;
using platform::com::ComVariant;

// Creates DOM documents through COM, loads files into them and reads nodes and attributes back. A
// document comes from CreateDocument, is filled by LoadDocument and is then searched with the
// selection functions, whose nodes go to AttributeOf. The first two tell the caller what failed,
// while the readers turn a null node or a failed call into an empty result, so their calls can be
// chained without checks in between.
const char* DocumentProgId(CCLibRevision revision) {
  return revision == CCLibRevision::kNewer ? "MSXML2.FreeThreadedDOMDocument" : "MSXML.DOMDocument";
}

HRESULT CreateDocument(CCLibRevision revision, ComPtr<IXMLDOMDocument>& document) {
  document = nullptr;
  CLSID clsid{};
  std::wstring prog_id = platform::Utf8ToWide(DocumentProgId(revision));
  HRESULT hr = ::CLSIDFromProgID(prog_id.c_str(), &clsid);
  if (FAILED(hr))
    return hr;
  hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                          reinterpret_cast<void**>(&document));
  // A success code without a pointer becomes a failure, so a caller that sees success can use the
  // document.
  if (SUCCEEDED(hr) && !document)
    hr = E_NOINTERFACE;
  return hr;
}

bool LoadDocument(IXMLDOMDocument* document, const std::string& path, XmlLoadError& error) {
  error = {};
  ComVariant source;
  source.vt = VT_BSTR;
  source.bstrVal = platform::com::BstrFromUtf8(path);
  if (source.bstrVal == nullptr) {
    error.reason = "out of memory";
    return false;
  }
  // This must precede load: a synchronous load returns after parsing, when the flag and the parse
  // error are final.
  document->put_async(VARIANT_FALSE);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  HRESULT hr = document->load(source, &loaded);
  // A document that does not parse can come back as S_FALSE, which SUCCEEDED accepts, so the flag
  // has to be true as well.
  if (SUCCEEDED(hr) && loaded == VARIANT_TRUE)
    return true;
  ComPtr<IXMLDOMParseError> parse_error;
  if (SUCCEEDED(document->get_parseError(&parse_error)) && parse_error) {
    parse_error->get_line(&error.line);
    parse_error->get_linepos(&error.column);
    ComBstr reason;
    if (SUCCEEDED(parse_error->get_reason(&reason)))
      error.reason = reason.Utf8();
  }
  // Trailing line breaks are cut so that the reason fits into a single line of text.
  while (!error.reason.empty() && (error.reason.back() == '\n' || error.reason.back() == '\r'))
    error.reason.pop_back();
  return false;
}

ComPtr<IXMLDOMNode> SelectSingleNode(IXMLDOMNode* context, const std::string& xpath) {
  ComPtr<IXMLDOMNode> node;
  if (context == nullptr)
    return node;
  ComBstr query = ComBstr::FromUtf8(xpath);
  if (query.Get() == nullptr)
    return node;
  // No match is reported as S_FALSE, so the test is for S_OK.
  if (context->selectSingleNode(query, &node) != S_OK)
    node = nullptr;
  return node;
}

std::vector<ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* context, const std::string& xpath) {
  std::vector<ComPtr<IXMLDOMNode>> nodes;
  if (context == nullptr)
    return nodes;
  ComBstr query = ComBstr::FromUtf8(xpath);
  ComPtr<IXMLDOMNodeList> list;
  if (query.Get() == nullptr || FAILED(context->selectNodes(query, &list)) || !list)
    return nodes;
  LONG length = 0;
  if (FAILED(list->get_length(&length)))
    return nodes;
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> item;
    if (list->get_item(i, &item) == S_OK && item)
      nodes.push_back(std::move(item));
  }
  return nodes;
}

std::string AttributeOf(IXMLDOMNode* node, const char* name) {
  if (node == nullptr)
    return {};
  ComPtr<IXMLDOMElement> element;
  if (FAILED(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element))) ||
      !element) {
    return {};
  }
  ComBstr attribute = ComBstr::FromUtf8(name);
  ComVariant value;
  // A missing attribute gives S_FALSE and a variant that holds no BSTR.
  if (element->getAttribute(attribute, &value) != S_OK || value.vt != VT_BSTR)
    return {};
  return platform::com::Utf8FromBstr(value.bstrVal);
}

}  // namespace cclib::detail
