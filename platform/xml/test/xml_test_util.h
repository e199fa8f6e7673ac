// Shared helpers of the XML tests: documents made in this process, texts in and out of BSTRs,
// and files in the test's machine root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/com/ptr.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace xml_test {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// The result is a temporary: B(xpath) written inside a call lives until that call has returned,
// but a raw BSTR taken from it must not be kept longer.
inline ComBstr B(std::string_view text) {
  return ComBstr::FromUtf8(text);
}

inline std::string U(BSTR text) {
  return platform::com::Utf8FromBstr(text);
}

inline ComVariant PathArg(const std::filesystem::path& path) {
  return ComVariant(platform::Utf8ToWide(path.string()));
}

// EXPECT rather than ASSERT, because gtest's fatal checks can stand only in functions that return
// void; a failure is recorded and the test runs on.
inline ComPtr<IXMLDOMDocument2> NewDocument() {
  ComPtr<IXMLDOMDocument2> document;
  EXPECT_EQ(
      platform::xml::CreateDocument(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&document)),
      S_OK);
  return document;
}

inline ComPtr<IXMLDOMDocument2> Parse(std::string_view xml) {
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(document->loadXML(B(xml), &ok), S_OK) << xml;
  EXPECT_EQ(ok, VARIANT_TRUE);
  return document;
}

inline std::string TextOf(IXMLDOMNode* node) {
  ComBstr text;
  EXPECT_EQ(node->get_text(&text), S_OK);
  return text.Utf8();
}

inline std::string NameOf(IXMLDOMNode* node) {
  ComBstr name;
  EXPECT_EQ(node->get_nodeName(&name), S_OK);
  return name.Utf8();
}

inline std::string XmlOf(IXMLDOMNode* node) {
  ComBstr xml;
  EXPECT_EQ(node->get_xml(&xml), S_OK);
  return xml.Utf8();
}

// The S_OK check also demands a match: in MSXML an expression that selects nothing gives S_FALSE
// and a null node.
inline ComPtr<IXMLDOMNode> SelectOne(IXMLDOMNode* context, std::string_view xpath) {
  ComPtr<IXMLDOMNode> node;
  EXPECT_EQ(context->selectSingleNode(B(xpath), &node), S_OK) << xpath;
  return node;
}

// The attribute `name` of an element node, or "<null>" when it has none.
inline std::string AttributeOf(IXMLDOMNode* node, std::string_view name) {
  ComPtr<IXMLDOMElement> element;
  EXPECT_EQ(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), S_OK);
  ComVariant value;
  HRESULT hr = element->getAttribute(B(name), &value);
  // Keeps an absent attribute apart from an empty one, which has VT_BSTR and returns an empty
  // string.
  if (hr == S_FALSE) {
    EXPECT_EQ(value.vt, VT_NULL);
    return "<null>";
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  return U(value.bstrVal);
}

// Binary mode keeps line ends and byte order marks as given. The stream closes on return, so the
// file can be loaded straight afterwards.
inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Low byte first: U+20AC becomes AC 20, after FF FE when a mark is asked for. A character above
// U+FFFF is two units, a surrogate pair, and each is split by itself.
inline std::string Utf16Le(std::string_view utf8, bool bom) {
  std::u16string units = platform::Utf8ToUtf16(utf8);
  std::string bytes = bom ? std::string("\xFF\xFE") : std::string();
  for (char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The mark is always written here, and the high byte comes first: U+20AC gives FE FF 20 AC.
inline std::string Utf16Be(std::string_view utf8) {
  std::u16string units = platform::Utf8ToUtf16(utf8);
  std::string bytes("\xFE\xFF");
  for (char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit >> 8));
    bytes.push_back(static_cast<char>(unit & 0xFF));
  }
  return bytes;
}

// Every test runs in a machine root of its own; files go there.
class XmlTest : public platform::testing::MachineRootTest {
 protected:
  // `name` must be relative: an absolute one would replace the root in operator/.
  std::filesystem::path File(std::string_view name) const { return machine_root() / name; }

  ComPtr<IXMLDOMDocument2> LoadFile(const std::filesystem::path& path) {
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(document->load(PathArg(path), &ok), S_OK) << path;
    EXPECT_EQ(ok, VARIANT_TRUE);
    return document;
  }
};

}  // namespace xml_test
