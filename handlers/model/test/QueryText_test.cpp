// Names that go into XPath, WQL and paths: quoted so that they select what they name, and
// suite file names checked so that they never leave the suite folder.
#include <gtest/gtest.h>

#include "handlers/QueryText.h"
#include "handlers/XmlDom.h"
#include "handlers_testing/HandlerTest.h"

namespace {

using handlers::XPathLiteral;

// XPath 1.0 string literals have no escape character, so the quotes depend on the text: single by
// default, double when it holds an apostrophe, and concat when it holds both. For a'b"c the pieces
// are 'a', then the apostrophe in double quotes, then 'b"c'. The last case shows that no empty
// piece is written when the text begins with the apostrophe.
TEST(QueryText, XPathLiteral_QuotesEveryKindOfName) {
  struct Case {
    const char* text;
    const char* literal;
  } const cases[] = {
      {"Memory", "'Memory'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "concat('a', \"'\", 'b\"c')"},
      {"'", "\"'\""},
      {"'\"", "concat(\"'\", '\"')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XPathLiteral(c.text), c.literal);
  }
}

// WqlEscape puts a backslash before backslashes and both kinds of quote. UpperAscii leaves the
// bytes of "ä" alone, and TrimBlanks also takes tabs and newlines off the ends but keeps inner
// blanks.
TEST(QueryText, WqlEscapeAndUpperAndTrimAndCut) {
  EXPECT_EQ(handlers::WqlEscape(R"(C:\dir\it's "x")"), R"(C:\\dir\\it\'s \"x\")");
  EXPECT_EQ(handlers::UpperAscii("Parallel-ä"), "PARALLEL-ä");
  EXPECT_EQ(handlers::TrimBlanks("  \tSELECT *\n "), "SELECT *");
  EXPECT_EQ(handlers::CutText("abcdef", 4), "abcd");
  // A cut never splits a character: "é" is two bytes.
  EXPECT_EQ(handlers::CutText("abé", 3), "ab");
}

TEST(QueryText, SuiteFileNames_OnlyPlainXmlNames) {
  struct Case {
    const char* name;
    bool valid;
  } const cases[] = {
      {"WinYORB_Level1.xml", true},
      {"My Suite-2.XML", true},
      {"a.xml", true},
      {".xml", false},
      {"../Level1.xml", false},
      {"sub/Level1.xml", false},
      {"..\\Level1.xml", false},
      {"Level1.xml.bak", false},
      {"Level1", false},
      {"Le..vel.xml", false},
      {"/etc/passwd.xml", false},
      {"", false},
      {".hidden.xml", false},
      {"a\nb.xml", false},
      {"$(rm).xml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handlers::IsSuiteFileName(c.name), c.valid);
  }
  // The limit counts the extension: 252 + 4 = 256 characters are refused, 251 + 4 = 255 are still
  // accepted.
  EXPECT_FALSE(handlers::IsSuiteFileName(std::string(252, 'a') + ".xml"));
  EXPECT_TRUE(handlers::IsSuiteFileName(std::string(251, 'a') + ".xml"));
}

class XPathSelectionTest : public handlers::testing::HandlerTest {};

TEST_F(XPathSelectionTest, QuotedNames_SelectExactlyTheirNode) {
  const char* names[] = {"plain", "it's", "say \"hi\"", "a'b\"c", "x' or '1'='1"};
  std::string xml = "<Root>";
  // The parser turns the entities back into quotes, so the first four items carry exactly the
  // first four entries of names. The fifth item is "other", so the fifth entry has no item of its
  // own.
  for (const char* n : {"plain", "it&apos;s", "say &quot;hi&quot;", "a&apos;b&quot;c", "other"})
    xml += std::string("<Item Name=\"") + n + "\"/>";
  xml += "</Root>";
  WriteConfig("items.xml", xml);
  handlers::ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(handlers::CreateDomDocument(&document), S_OK);
  ASSERT_TRUE(handlers::LoadDocument(document.Get(), (config_folder() / "items.xml").string()));
  auto root = handlers::DocumentElement(document.Get());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto nodes = handlers::SelectNodes(root.Get(), "//Item[@Name=" + XPathLiteral(name) + "]");
    // Only the last name contains "or". Put between plain single quotes it would read @Name='x' or
    // '1'='1' and select all five items; as one literal it is a name that no item has.
    if (std::string(name).find("or") != std::string::npos) {
      EXPECT_TRUE(nodes.empty());
    } else {
      // The size is asserted, not just expected, because the next line indexes the first node.
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(handlers::GetAttributeText(nodes[0].Get(), "Name"), name);
    }
  }
}

}  // namespace
