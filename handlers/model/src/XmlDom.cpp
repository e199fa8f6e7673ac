// DOM helpers over the document class the platform registers for "MSXML.DOMDocument".
#include "handlers/XmlDom.h"

#include "platform/com/runtime.h"
#include "platform/xml.h"

namespace handlers {

using platform::com::ComBstr;
using platform::com::ComVariant;

namespace {

// The variant is tagged VT_BSTR even when the conversion gives null, so callers detect a failed
// conversion by testing bstrVal, not vt.
ComVariant TextVariant(const std::string& text) {
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = platform::com::BstrFromUtf8(text);
  return value;
}

}  // namespace

// The output is cleared before the class is looked up, so a caller that gets a failed lookup also
// holds a null document.
HRESULT CreateDomDocument(IXMLDOMDocument** document) {
  if (document == nullptr)
    return E_POINTER;
  *document = nullptr;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(L"MSXML.DOMDocument", &clsid);
  if (FAILED(hr))
    return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                          reinterpret_cast<void**>(document));
}

bool LoadDocument(IXMLDOMDocument* document, const std::string& path) {
  if (document == nullptr || path.empty())
    return false;
  ComVariant source = TextVariant(path);
  if (source.bstrVal == nullptr)
    return false;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  HRESULT hr = document->load(source, &loaded);
  // A file that cannot be read or parsed makes load return S_FALSE, which SUCCEEDED accepts; only
  // the loaded flag tells that case from a real load.
  return SUCCEEDED(hr) && loaded != VARIANT_FALSE;
}

HRESULT SaveDocument(IXMLDOMDocument* document, const std::string& path) {
  if (document == nullptr || path.empty())
    return E_INVALIDARG;
  ComVariant destination = TextVariant(path);
  if (destination.bstrVal == nullptr)
    return E_OUTOFMEMORY;
  return document->save(destination);
}

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMNode> node;
  if (document == nullptr)
    return node;
  ComPtr<IXMLDOMElement> element;
  // A document without a root element answers S_FALSE and a null element, so the caller gets the
  // same null node as for a null document.
  if (document->get_documentElement(&element) == S_OK && element)
    element.As(&node);
  return node;
}

// An empty result can mean no match, a null context, or a query that could not be converted or
// evaluated; callers cannot tell these apart. Nodes keep the order of the list.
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
    // An item that cannot be fetched is skipped, so the vector may be shorter than the length the
    // list reported.
    if (list->get_item(i, &item) == S_OK && item)
      nodes.push_back(item);
  }
  return nodes;
}

ComPtr<IXMLDOMNode> SelectSingleNode(IXMLDOMNode* context, const std::string& xpath) {
  ComPtr<IXMLDOMNode> node;
  if (context == nullptr)
    return node;
  ComBstr query = ComBstr::FromUtf8(xpath);
  // No match is S_FALSE, a success code, so the test is for S_OK exactly. The reset makes every
  // other outcome a null node.
  if (query.Get() == nullptr || context->selectSingleNode(query, &node) != S_OK)
    node.Reset();
  return node;
}

std::optional<std::string> GetAttribute(IXMLDOMNode* node, const char* name) {
  if (node == nullptr)
    return std::nullopt;
  ComPtr<IXMLDOMElement> element;
  // Only elements carry attributes: a text or comment node fails this query and reads as having
  // none.
  if (FAILED(node->QueryInterface(IID_PPV_ARGS(&element))) || !element)
    return std::nullopt;
  ComVariant value;
  ComBstr attribute = ComBstr::FromUtf8(name);
  // A missing attribute comes back as S_FALSE without a string, which gives nullopt, while one
  // that is present but empty still has a value.
  if (element->getAttribute(attribute, &value) != S_OK || value.vt != VT_BSTR)
    return std::nullopt;
  return platform::com::Utf8FromBstr(value.bstrVal);
}

// Missing and empty attributes both become "" here; callers that must tell them apart use
// GetAttribute. FoldLogical relies on this: an entry without LogicalOp yields "" and falls into
// its last branch.
std::string GetAttributeText(IXMLDOMNode* node, const char* name) {
  return GetAttribute(node, name).value_or(std::string());
}

std::string GetNodeText(IXMLDOMNode* node) {
  if (node == nullptr)
    return {};
  ComBstr text;
  if (FAILED(node->get_text(&text)))
    return {};
  return text.Utf8();
}

// The change is made in the loaded document only; it reaches the file when SaveDocument is called.
HRESULT SetAttribute(IXMLDOMNode* node, const char* name, const std::string& value) {
  if (node == nullptr)
    return E_POINTER;
  ComPtr<IXMLDOMElement> element;
  HRESULT hr = node->QueryInterface(IID_PPV_ARGS(&element));
  if (FAILED(hr))
    return hr;
  ComVariant text = TextVariant(value);
  ComBstr attribute = ComBstr::FromUtf8(name);
  // Both strings are checked before the call, so a failed conversion leaves the element as it was.
  if (text.bstrVal == nullptr || attribute.Get() == nullptr)
    return E_OUTOFMEMORY;
  return element->setAttribute(attribute, text);
}

}  // namespace handlers
