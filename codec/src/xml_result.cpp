// The XML result text of the decoder.
#include "glyphor/xml_result.h"

#include <algorithm>

namespace glyphor {
namespace {

// White space is written as references too: a reader turns literal tabs and line ends in an
// attribute value into blanks.
struct Reference {
  char c;
  std::string_view text;
};
constexpr Reference kReferences[] = {{'&', "&amp;"},  {'<', "&lt;"},    {'>', "&gt;"},
                                     {'"', "&quot;"}, {'\'', "&apos;"}, {'\t', "&#9;"},
                                     {'\n', "&#10;"}, {'\r', "&#13;"}};

}  // namespace

// Each input character is looked up once and the output is never scanned again, so "a<b" becomes
// "a&lt;b" and an "&lt;" already in the input becomes "&amp;lt;". Bytes from 0x80 up pass
// unchanged, thanks to the unsigned comparison.
std::string EscapeXmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto reference = std::find_if(std::begin(kReferences), std::end(kReferences),
                                  [c](const Reference& r) { return r.c == c; });
    if (reference != std::end(kReferences)) {
      out += reference->text;
    } else {
      // Other control characters cannot appear in XML 1.0 at all, not even as references.
      out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
  return out;
}

// The record is not const: the descriptions looked up here are stored in it and stay there after
// the call.
std::string FormatXmlResult(CReturnStatementData& record, const CVersionTable& versions,
                            const EcsDescriptions& descriptions) {
  std::string xml = "<XmlResult version=\"2.00\">\n";
  // A version without a table entry gives an empty version attribute, while versionID still holds
  // the number.
  xml += "\t<Tool version=\"" +
         EscapeXmlAttribute(versions.FindTranslation(record.tool_version())) + "\" versionID=\"" +
         std::to_string(record.tool_version()) + "\"/>\n";
  xml += "\t<Inventory checksumOk=\"unknown\"/>\n";
  xml += "\t<SystemOperatingTime days=\"" + std::to_string(record.operating_time()) + "\"/>\n";
  xml += "\t<ErrorCodes detected=\"" + std::to_string(record.error_count()) + "\">\n";
  // At most two errors are listed, though "detected" gives the full count: with 5 errors it says 5
  // above two ErrorCode elements.
  const std::size_t shown = std::min<std::size_t>(record.error_count(), 2);
  for (std::size_t i = 0; i < shown; ++i) {
    const CReturnStatementData::ErrorEntry& e = record.error(i);
    // This must come before the element is written, since location_text and detail_text are read
    // from the entry just below.
    record.SetDescriptions(i, descriptions.Lookup(e.ecs, DescriptionKind::kLocations, e.location),
                           descriptions.Lookup(e.ecs, DescriptionKind::kDetails, e.detail));
    xml += "\t\t<ErrorCode ecs=\"" + EscapeXmlAttribute(e.ecs) + "\" location=\"" +
           EscapeXmlAttribute(e.location_text) + "\" detail=\"" +
           EscapeXmlAttribute(e.detail_text) + "\"/>\n";
  }
  xml += "\t</ErrorCodes>\n";
  xml += "</XmlResult>\n";
  return xml;
}

// Unlike the full result, this root element has no version attribute.
std::string NotInitializedXmlResult() {
  return "<XmlResult>\n"
         "\t<Exception number=\"1\" description=\"not initialized\"/>\n"
         "</XmlResult>\n";
}

}  // namespace glyphor
