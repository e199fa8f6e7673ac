#include "updater/DescriptionDocument.h"

#include <fstream>
#include <sstream>

#include "platform/com/runtime.h"

namespace novrel {

using platform::com::ComBstr;

std::shared_ptr<DescriptionDocument> DescriptionDocument::Parse(const std::string& text) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid)))
    return nullptr;
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(&document))) ||
      !document) {
    return nullptr;
  }
  document->put_async(VARIANT_FALSE);
  ComBstr source = ComBstr::FromUtf8(text);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (source.Get() == nullptr || document->loadXML(source, &loaded) != S_OK ||
      loaded != VARIANT_TRUE) {
    return nullptr;
  }
  ComPtr<IXMLDOMElement> root;
  if (document->get_documentElement(&root) != S_OK || !root)
    return nullptr;
  return std::shared_ptr<DescriptionDocument>(
      new DescriptionDocument(std::move(document), std::move(root)));
}

ComPtr<IXMLDOMNodeList> DescriptionDocument::SelectNodes(const std::string& query) const {
  ComPtr<IXMLDOMNodeList> list;
  ComBstr text = ComBstr::FromUtf8(query);
  if (text.Get() == nullptr || m_pRoot->selectNodes(text, &list) != S_OK)
    list = nullptr;
  return list;
}

std::string DescriptionDocument::SelectText(const std::string& query) const {
  ComPtr<IXMLDOMNode> node;
  ComBstr text = ComBstr::FromUtf8(query);
  if (text.Get() == nullptr || m_pRoot->selectSingleNode(text, &node) != S_OK || !node)
    return {};
  ComBstr value;
  if (node->get_text(&value) != S_OK)
    return {};
  return value.Utf8();
}

std::string AttributeText(IXMLDOMNode* node, const char* name) {
  if (node == nullptr)
    return {};
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  if (node->get_attributes(&attributes) != S_OK || !attributes)
    return {};
  ComPtr<IXMLDOMNode> attribute;
  ComBstr key = ComBstr::FromUtf8(name);
  if (attributes->getNamedItem(key, &attribute) != S_OK || !attribute)
    return {};
  ComBstr value;
  if (attribute->get_text(&value) != S_OK)
    return {};
  return value.Utf8();
}

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof())
    return false;
  out = text.str();
  return out.size() <= limit;
}

}  // namespace novrel
