// Loading documents: encodings, the parse error record, refused input (DTDs, URLs, special and
// oversized files) and the white-space setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "xml_test_util.h"

namespace {

using namespace xml_test;

struct ParseErrorFields {
  LONG code = 0;
  LONG line = 0;
  LONG column = 0;
  std::string reason;
  std::string source;
  std::string url;
};

ParseErrorFields ErrorOf(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMParseError> error;
  EXPECT_EQ(document->get_parseError(&error), S_OK);
  ParseErrorFields fields;
  ComBstr reason;
  ComBstr source;
  ComBstr url;
  EXPECT_EQ(error->get_errorCode(&fields.code), S_OK);
  EXPECT_EQ(error->get_line(&fields.line), S_OK);
  EXPECT_EQ(error->get_linepos(&fields.column), S_OK);
  EXPECT_EQ(error->get_reason(&reason), S_OK);
  EXPECT_EQ(error->get_srcText(&source), S_OK);
  EXPECT_EQ(error->get_url(&url), S_OK);
  fields.reason = reason.Utf8();
  fields.source = source.Utf8();
  fields.url = url.Utf8();
  return fields;
}

bool HasDocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMElement> root;
  HRESULT hr = document->get_documentElement(&root);
  EXPECT_EQ(hr == S_OK, static_cast<bool>(root));
  return static_cast<bool>(root);
}

TEST_F(XmlTest, Load_EncodingsGiveTheSameDocument) {
  const std::string body =
      "<r a=\"Gr\xC3\xBC\xC3\x9F"
      "e\">\xC3\xA9t\xC3\xA9</r>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf8", "<?xml version=\"1.0\"?>" + body, "\xC3\xA9t\xC3\xA9"},
      {"utf8 with bom", "\xEF\xBB\xBF" + body, "\xC3\xA9t\xC3\xA9"},
      {"utf16le with bom", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, true),
       "\xC3\xA9t\xC3\xA9"},
      {"utf16be with bom", Utf16Be(body), "\xC3\xA9t\xC3\xA9"},
      {"utf16le without bom", Utf16Le(body, false), "\xC3\xA9t\xC3\xA9"},
      {"latin1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"Gr\xFC\xDF"
       "e\">\xE9t\xE9</r>",
       "\xC3\xA9t\xC3\xA9"},
      {"windows-1252",
       "<?xml version='1.0' encoding='windows-1252'?><r a=\"Gr\xFC\xDF"
       "e\">\x80</r>",
       "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = File("encoded.xml");
    WriteBytes(path, c.bytes);
    ComPtr<IXMLDOMDocument2> document = LoadFile(path);
    ComPtr<IXMLDOMNode> root = SelectOne(document, "/r");
    ASSERT_TRUE(root);
    EXPECT_EQ(TextOf(root), c.text);
    EXPECT_EQ(AttributeOf(root, "a"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    ComBstr url;
    EXPECT_EQ(document->get_url(&url), S_OK);
    EXPECT_EQ(url.Utf8(), path.string());
  }
}

TEST_F(XmlTest, Load_ParseErrorGivesLineColumnReasonAndSource) {
  struct Case {
    const char* xml;
    HRESULT code;
    LONG line;
    LONG column;
    const char* reason_part;
    const char* source;
  } cases[] = {
      {"<a>\n  <b>\n</a>", platform::xml::kErrorTagMismatch, 3, 1,
       "end tag 'a' does not match the start tag 'b'", "</a>"},
      {"<a>\n  <b x=1/>\n</a>", platform::xml::kErrorSyntax, 2, 0, "attribute", "  <b x=1/>"},
      {"<a/>\n<b/>", platform::xml::kErrorSecondDocumentElement, 2, 1, "more than one", "<b/>"},
      {"<!-- only -->", platform::xml::kErrorNoDocumentElement, 1, 14, "no document element",
       "<!-- only -->"},
      {"<a>\n x &nbsp; y</a>", platform::xml::kErrorUndefinedEntity, 2, 4, "'nbsp'",
       " x &nbsp; y</a>"},
      {"<a>x & y</a>", platform::xml::kErrorBadReference, 1, 6, "'&'", "<a>x & y</a>"},
      {"<a v='&#1;'/>", platform::xml::kErrorBadReference, 1, 7, "&#1;", "<a v='&#1;'/>"},
      {"<a x='1' y='2' x='3'/>", platform::xml::kErrorDuplicateAttribute, 1, 16, "'x'",
       "<a x='1' y='2' x='3'/>"},
      {"<a>\x01</a>", platform::xml::kErrorInvalidCharacter, 1, 4, "character", "<a>\x01</a>"},
      {"<a>\n<b></b>", platform::xml::kErrorUnclosedElement, 2, 8, "'a' is closed", "<b></b>"},
      {" <?xml version='1.0'?><a/>", platform::xml::kErrorMisplacedDeclaration, 1, 2,
       "XML declaration", " <?xml version='1.0'?><a/>"},
      {"stray<a/>", platform::xml::kErrorTextOutsideElement, 1, 1, "outside", "stray<a/>"},
      {"<a b='<'/>", platform::xml::kErrorSyntax, 1, 7, "'<'", "<a b='<'/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(document->loadXML(B(c.xml), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_FALSE(HasDocumentElement(document));
    ParseErrorFields error = ErrorOf(document);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.line, c.line);
    if (c.column != 0) {
      EXPECT_EQ(error.column, c.column);
    }
    EXPECT_NE(error.reason.find(c.reason_part), std::string::npos) << error.reason;
    EXPECT_EQ(error.source, c.source);
  }
}

TEST_F(XmlTest, Load_FailedFileLoadNamesTheFileAndEmptiesTheDocument) {
  const auto good = File("good.xml");
  const auto bad = File("bad.xml");
  WriteBytes(good, "<r><x>kept</x></r>");
  WriteBytes(bad, "<?xml version=\"1.0\"?>\n<r>\n  <x>\n</r>\n");
  ComPtr<IXMLDOMDocument2> document = LoadFile(good);
  ComPtr<IXMLDOMNode> earlier = SelectOne(document, "//x");
  ASSERT_TRUE(earlier);

  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(document->load(PathArg(bad), &ok), S_FALSE);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_FALSE(HasDocumentElement(document));
  ParseErrorFields error = ErrorOf(document);
  EXPECT_EQ(error.code, platform::xml::kErrorTagMismatch);
  EXPECT_EQ(error.line, 4);
  EXPECT_EQ(error.url, bad.string());
  ComBstr url;
  EXPECT_EQ(document->get_url(&url), S_OK);
  EXPECT_EQ(url.Utf8(), "");
  // A node of the earlier content stays readable; it just belongs to no document any more.
  EXPECT_EQ(TextOf(earlier), "kept");
  ComPtr<IXMLDOMNode> parent;
  ASSERT_EQ(earlier->get_parentNode(&parent), S_OK);
  ComPtr<IXMLDOMNode> grandparent;
  EXPECT_EQ(parent->get_parentNode(&grandparent), S_FALSE);
  EXPECT_FALSE(grandparent);

  // A good load clears the error record.
  EXPECT_EQ(document->load(PathArg(good), &ok), S_OK);
  EXPECT_EQ(ErrorOf(document).code, 0);
}

TEST_F(XmlTest, Load_UndecodableFilesAreRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    LONG line;
    LONG column;
  } cases[] = {
      {"bad utf-8", "<a>\n\xC3(</a>"s, 2, 1},
      {"odd utf-16", Utf16Le("<a/>", true) + "x", 0, 0},
      {"lone surrogate", "\xFF\xFE<\0a\0>\0\x00\xD8<\0/\0a\0>\0"s, 1, 4},
      {"utf-32", "\xFF\xFE\0\0<\0\0\0"s, 0, 0},
      {"unknown encoding", "<?xml version='1.0' encoding='Shift_JIS'?><a/>"s, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = File("undecodable.xml");
    WriteBytes(path, c.bytes);
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(document->load(PathArg(path), &ok), S_FALSE);
    ParseErrorFields error = ErrorOf(document);
    EXPECT_EQ(error.code, platform::xml::kErrorEncoding);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
  }
}

TEST_F(XmlTest, Load_RefusesDocumentTypeDeclarations) {
  const char* cases[] = {
      "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><r>&xxe;</r>",
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\">\n<r/>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(document->loadXML(B(xml), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ParseErrorFields error = ErrorOf(document);
    EXPECT_EQ(error.code, platform::xml::kErrorDtdProhibited);
    EXPECT_NE(error.reason.find("DTD"), std::string::npos);
    EXPECT_FALSE(HasDocumentElement(document));
  }
}

TEST_F(XmlTest, Load_RefusesWhatIsNotALocalFile) {
  const auto folder = File("folder");
  std::filesystem::create_directory(folder);
  const auto fifo = File("pipe.xml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    HRESULT code;
  } cases[] = {
      {"http://127.0.0.1:9/config.xml", platform::xml::kErrorNotLocalFile},
      {"https://127.0.0.1:9/config.xml", platform::xml::kErrorNotLocalFile},
      {"file://" + File("x.xml").string(), platform::xml::kErrorNotLocalFile},
      {"\\\\server\\share\\config.xml", platform::xml::kErrorNotLocalFile},
      {File("missing.xml").string(), platform::xml::kErrorFileNotFound},
      {File("missing/dir/x.xml").string(), platform::xml::kErrorFileNotFound},
      {folder.string(), platform::xml::kErrorAccessDenied},
      {fifo.string(), platform::xml::kErrorReadFault},
      {"", platform::xml::kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(document->load(PathArg(c.path), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ParseErrorFields error = ErrorOf(document);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.reason.empty());
  }
  // Not a path at all.
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(document->load(ComVariant(LONG{5}), &ok), E_INVALIDARG);
  EXPECT_EQ(ok, VARIANT_FALSE);
}

TEST_F(XmlTest, Load_RefusesDocumentsOverTheLimitBeforeReadingThem) {
  const auto path = File("huge.xml");
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(platform::xml::kMaxDocumentBytes + 1)), 0);
    ::close(fd);
  }
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(document->load(PathArg(path), &ok), S_FALSE);
  EXPECT_EQ(ErrorOf(document).code, platform::xml::kErrorTooLarge);
}

TEST_F(XmlTest, Load_BackslashesAreFolderSeparators) {
  std::filesystem::create_directories(File("Config/TestSuites"));
  WriteBytes(File("Config/TestSuites/Suite.xml"), "<Suites/>");
  std::string path = machine_root().string() + "\\Config\\TestSuites\\Suite.xml";
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(document->load(PathArg(path), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
}

TEST_F(XmlTest, Load_PropertiesAreKeptAndLoadingIsSynchronous) {
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  VARIANT_BOOL value = VARIANT_FALSE;
  EXPECT_EQ(document->get_async(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  EXPECT_EQ(document->put_async(VARIANT_FALSE), S_OK);
  EXPECT_EQ(document->put_validateOnParse(VARIANT_FALSE), S_OK);
  EXPECT_EQ(document->put_resolveExternals(VARIANT_TRUE), S_OK);
  EXPECT_EQ(document->get_async(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  EXPECT_EQ(document->get_validateOnParse(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  EXPECT_EQ(document->get_resolveExternals(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  // Asking for external resolution changes nothing: DTDs stay refused.
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(document->loadXML(B("<!DOCTYPE r SYSTEM \"r.dtd\"><r/>"), &ok), S_FALSE);
  EXPECT_EQ(document->put_async(VARIANT_TRUE), S_OK);
  EXPECT_EQ(document->loadXML(B("<r/>"), &ok), S_OK);
  LONG state = 0;
  EXPECT_EQ(document->get_readyState(&state), S_OK);
  EXPECT_EQ(state, 4);
  EXPECT_TRUE(HasDocumentElement(document));

  ComVariant language;
  EXPECT_EQ(document->setProperty(B("SelectionLanguage"), ComVariant(L"XPath")), S_OK);
  EXPECT_EQ(document->getProperty(B("SelectionLanguage"), &language), S_OK);
  EXPECT_EQ(U(language.bstrVal), "XPath");
  EXPECT_EQ(document->setProperty(B("ProhibitDTD"), ComVariant(false)), E_INVALIDARG);
  EXPECT_EQ(document->setProperty(B("NoSuchProperty"), ComVariant(L"x")), E_INVALIDARG);
}

TEST_F(XmlTest, Load_WhiteSpaceIsDroppedUnlessPreserved) {
  const char* xml = "<a>\n  <b> x </b>\n  <c/>\n</a>";
  struct Case {
    VARIANT_BOOL preserve;
    LONG children;
    const char* text;
  } cases[] = {{VARIANT_FALSE, 2, "x"}, {VARIANT_TRUE, 5, "\n   x \n  \n"}};
  for (const Case& c : cases) {
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ASSERT_EQ(document->put_preserveWhiteSpace(c.preserve), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(document->loadXML(B(xml), &ok), S_OK);
    ComPtr<IXMLDOMNode> root = SelectOne(document, "/a");
    ComPtr<IXMLDOMNodeList> children;
    ASSERT_EQ(root->get_childNodes(&children), S_OK);
    LONG length = 0;
    EXPECT_EQ(children->get_length(&length), S_OK);
    EXPECT_EQ(length, c.children);
    EXPECT_EQ(TextOf(root), c.text);
  }
}

}  // namespace
