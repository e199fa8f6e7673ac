/*
 * Turns the bytes of a description into an MSXML document and answers XPath queries on it.
 * ReadWholeFile supplies the bytes; Parse decodes them, loads the XML and keeps the document
 * together with its root element, on which the queries run. Failures come back as a null pointer,
 * a null list or an empty string, so callers test the result and catch nothing.
 */
#include "updater/DescriptionDocument.h"

#include <fstream>
#include <sstream>

#include "platform/com/runtime.h"
#include "platform/text.h"

namespace novrel {

using platform::com::ComBstr;

namespace {

// The characters of a description as its byte-order mark says: UTF-16 in either order, else
// UTF-8 (whose own mark the document class drops). False for UTF-16 cut in a character.
bool DecodeDescription(const std::string& bytes, std::string& text) {
  // Without the casts a signed char would hold 0xFF as -1 and the mark would never match.
  const bool little = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE;
  const bool big = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                   static_cast<unsigned char>(bytes[1]) == 0xFF;
  if (!little && !big) {
    text = bytes;
    return true;
  }
  if (bytes.size() % 2 != 0)
    return false;
  // The size is even and at least 2 here, so the subtraction cannot go below zero; a file of just
  // the mark reserves nothing.
  std::u16string units;
  units.reserve(bytes.size() / 2 - 1);
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    // The letter A is 41 00 in little-endian order and 00 41 in big-endian order; both give
    // 0x0041.
    units.push_back(static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second));
  }
  text = platform::Utf16ToUtf8(units);
  return true;
}

}  // namespace

// Returns null for bytes that cannot be decoded, when MSXML is not available, and for text that is
// not well-formed XML.
std::shared_ptr<DescriptionDocument> DescriptionDocument::Parse(const std::string& bytes) {
  std::string text;
  if (!DecodeDescription(bytes, text))
    return nullptr;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid)))
    return nullptr;
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(&document))) ||
      !document) {
    return nullptr;
  }
  // With asynchronous loading off, the verdict in loaded is final when loadXML returns.
  document->put_async(VARIANT_FALSE);
  ComBstr source = ComBstr::FromUtf8(text);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (source.Get() == nullptr || document->loadXML(source, &loaded) != S_OK ||
      loaded != VARIANT_TRUE) {
    return nullptr;
  }
  ComPtr<IXMLDOMElement> root;
  // Compared with S_OK because MSXML reports "nothing there" as S_FALSE, which FAILED would let
  // through.
  if (document->get_documentElement(&root) != S_OK || !root)
    return nullptr;
  return std::shared_ptr<DescriptionDocument>(
      new DescriptionDocument(std::move(document), std::move(root)));
}

// Null means the query failed. A valid query that matches nothing gives an empty list, so callers
// must check the length too.
ComPtr<IXMLDOMNodeList> DescriptionDocument::SelectNodes(const std::string& query) const {
  ComPtr<IXMLDOMNodeList> list;
  ComBstr text = ComBstr::FromUtf8(query);
  if (text.Get() == nullptr || m_pRoot->selectNodes(text, &list) != S_OK)
    list = nullptr;
  return list;
}

// Takes the first match only. For an attribute query the node's text is the attribute's value.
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

// A null node, a missing attribute and an empty one all give the empty string.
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

// The size is tested after out has been filled, so out counts only when the result is true.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t limit) {
  // Binary mode hands over the bytes unchanged, which the byte-order mark and UTF-16 text depend
  // on.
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
