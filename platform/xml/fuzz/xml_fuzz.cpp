// XML as the system reads it: a document loaded from a file's bytes or from text, written out
// again and loaded back, which must give the same markup; and an XPath query over it. The
// first byte picks file or text and the white-space mode; a NUL ends the document, and what
// follows it is the query.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

ComPtr<IXMLDOMDocument> NewDocument(bool preserve_white_space) {
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(platform::xml::CreateDocument(IID_IXMLDOMDocument,
                                           reinterpret_cast<void**>(&document)))) {
    std::abort();
  }
  document->put_preserveWhiteSpace(preserve_white_space ? VARIANT_TRUE : VARIANT_FALSE);
  return document;
}

bool LoadFile(IXMLDOMDocument* document, std::string_view bytes) {
  const std::filesystem::path path = wendrel::fuzz::MachineRoot() / "input.xml";
  wendrel::fuzz::WriteFile(path, bytes);
  ComVariant source;
  source.vt = VT_BSTR;
  source.bstrVal = platform::com::BstrFromUtf8(path.string());
  VARIANT_BOOL ok = VARIANT_FALSE;
  return document->load(source, &ok) == S_OK && ok == VARIANT_TRUE;
}

bool LoadText(IXMLDOMDocument* document, BSTR text) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  return document->loadXML(text, &ok) == S_OK && ok == VARIANT_TRUE;
}

void Query(IXMLDOMDocument* document, const ComBstr& query) {
  ComPtr<IXMLDOMNodeList> nodes;
  if (document->selectNodes(query, &nodes) == S_OK && nodes) {
    LONG length = 0;
    nodes->get_length(&length);
    for (LONG i = 0; i < length && i < 64; ++i) {
      ComPtr<IXMLDOMNode> node;
      if (nodes->get_item(i, &node) == S_OK && node) {
        ComBstr text;
        node->get_text(&text);
      }
    }
  }
  ComPtr<IXMLDOMNode> first;
  document->selectSingleNode(query, &first);
}

// A carriage return in a text is written as it is, and reads back as the line end it is in XML
// (a known limit of the writer), while a CDATA section or a processing instruction keeps it: the
// two writings may differ only in their line ends.
std::wstring LineEnds(std::wstring_view text) {
  std::wstring read;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\r')
      read.push_back(text[i]);
    else if (i + 1 >= text.size() || text[i + 1] != L'\n')
      read.push_back(L'\n');
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wendrel::fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  const std::string rest = input.RestText();
  const size_t end = rest.find('\0');
  const std::string markup = rest.substr(0, end);
  const bool preserve = (mode & 2) != 0;

  ComPtr<IXMLDOMDocument> document = NewDocument(preserve);
  const bool loaded = (mode & 1) != 0 ? LoadFile(document.Get(), markup)
                                      : LoadText(document.Get(), ComBstr::FromUtf8(markup));
  if (!loaded)
    return 0;
  if (end != std::string::npos)
    Query(document.Get(), ComBstr::FromUtf8(rest.substr(end + 1)));

  // The round trip: what the document writes reads back as the same document.
  ComBstr written;
  if (document->get_xml(&written) != S_OK)
    std::abort();
  ComPtr<IXMLDOMDocument> again = NewDocument(preserve);
  ComBstr rewritten;
  if (!LoadText(again.Get(), written) || again->get_xml(&rewritten) != S_OK ||
      LineEnds(rewritten.View()) != LineEnds(written.View())) {
    std::abort();
  }
  return 0;
}
