// The encoder and decoder objects: wide texts, the tool version from the feature context, the
// XML result with translations and descriptions, and the shared data-file folder.
#include <string>

#include "fixture.h"
#include "glyphor/decoder.h"
#include "glyphor/encoder.h"
#include "glyphor/xml_folder.h"
#include "glyphor/xml_result.h"

namespace glyphor {
namespace {

// Round trips through Encoder and Decoder: the tests fill Encoder::Arguments, encode them, and
// mostly pass GetYorbCode with the matching serial number to a Decoder, then look for fragments in
// its XML. Encoder and Decoder in a test share one XmlFolder, so a lookup or path change made
// through one object is seen by the other. Data files exist only where a test copies or writes
// them, and out() holds the printed messages, so an empty out() is an assertion too. A last test
// checks the attribute escaping by itself.
class GlyphorObjects : public testing::GlyphorTest {
 protected:
  // The version comes from the feature pair given to Initialize, so a test that needs no
  // Versions.xml must overwrite version_of_tool first. A Decoder has to be given the same serial,
  // CZ0815.
  Encoder::Arguments OneError() const {
    Encoder::Arguments a;
    a.version_of_tool = Encoder::kVersionFromFeature;
    a.errors_detected = 1;
    a.ecs1 = L"M01";
    a.location1 = 3;
    a.detail1 = 7;
    a.serial_no = L"CZ0815";
    return a;
  }
};

TEST_F(GlyphorObjects, Encoder_VersionFromFeature_TranslatedByVersionsXml) {
  CopyFixture("Versions.xml", module_folder());
  struct Case {
    const char* feature_name;
    const char* feature_version;
    ULONG result;
    int tool_version;
  };
  // A feature without a usable version still encodes, as version 0; only QEV.Huge is refused. Its
  // -1 is never compared, because the loop continues before decoding.
  const Case cases[] = {
      {"QEV.Diag", "1.00", Encoder::kEncoded, 12},
      {"QEV.Diag", "2.00", Encoder::kEncoded, 0},
      {"QEV.Huge", "1.00", Encoder::kInvalidArgument, -1},
      {"QEV.Wrapped", "1.00", Encoder::kEncoded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature_name + std::string("_") + c.feature_version);
    // Made anew for each row, because a lookup can move the folder and would carry that over to
    // the next row.
    XmlFolder folder(module_folder());
    Encoder encoder(folder, messages());
    ASSERT_EQ(encoder.Initialize(OneError(), {c.feature_name, c.feature_version}), c.result);
    if (c.result != Encoder::kEncoded) {
      // This encoder has never succeeded, so there is no earlier code to keep and the text stays
      // empty.
      EXPECT_EQ(encoder.GetYorbCode(), L"");
      continue;
    }
    Decoder decoder(folder, messages());
    ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"CZ0815", L"", L"EN"), Decoder::kDecoded);
    EXPECT_NE(decoder.GetXmlResult().find(L"versionID=\"" + std::to_wstring(c.tool_version)),
              std::wstring::npos);
  }
}

TEST_F(GlyphorObjects, Encoder_GivenVersion_ReadsNoDataFile) {
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Encoder::Arguments a = OneError();
  a.version_of_tool = 99;
  ASSERT_EQ(encoder.Initialize(a, {"QEV.Diag", "1.00"}), Encoder::kEncoded);
  // Versions.xml is absent here, so an attempt to open it would have printed the message expected
  // further down.
  EXPECT_EQ(out(), "");
  // The same length as 1000-0000-00001, used in the language test: 4 + 1 + 4 + 1 + 5 characters.
  EXPECT_EQ(encoder.GetYorbCode().size(), 15u);

  // Without "Versions.xml" a version from the feature becomes 0 and the file is missed aloud.
  ASSERT_EQ(encoder.Initialize(OneError(), {"QEV.Diag", "1.00"}), Encoder::kEncoded);
  // Compared as a whole: the missing file is reported exactly once, with the path in the config
  // subfolder.
  EXPECT_EQ(out(),
            "open of " + (module_folder() / "config" / "Versions.xml").string() + " failed\n");
}

TEST_F(GlyphorObjects, Encoder_CodeIsEmptyBeforeAndKeptOverAFailedCall) {
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  EXPECT_EQ(encoder.GetYorbCode(), L"");
  Encoder::Arguments a = OneError();
  a.version_of_tool = 12;
  ASSERT_EQ(encoder.Initialize(a, {}), Encoder::kEncoded);
  const std::wstring code = encoder.GetYorbCode();
  // One above the largest location the tests encode: 15 is accepted in the next test, 16 is
  // refused.
  a.location1 = 16;
  EXPECT_EQ(encoder.Initialize(a, {}), Encoder::kInvalidArgument);
  EXPECT_EQ(encoder.GetYorbCode(), code);
}

TEST_F(GlyphorObjects, Decoder_XmlResult_EscapesTranslationAndDescriptions) {
  CopyFixture("Versions.xml", module_folder());
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Encoder::Arguments a;
  a.version_of_tool = 7;
  a.system_operating_time = 100;
  a.errors_detected = 2;
  a.ecs1 = L"M01";
  a.location1 = 15;
  a.detail1 = 7;
  a.ecs2 = L"GXX";
  a.location2 = 3;
  a.detail2 = 0;
  a.serial_no = L"SN1";
  ASSERT_EQ(encoder.Initialize(a, {}), Encoder::kEncoded);

  Decoder decoder(folder, messages());
  // The serial still matches SN1: letter case and the trailing line end do not count. The third
  // argument leaves no trace in the expected XML.
  ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"sn1\r\n", L"ignored", L"DE"),
            Decoder::kDecoded);
  // The full text is compared, so attribute order, tabs and line ends are fixed as well. Location
  // 3 of GXX has no description and gives an empty attribute rather than a failure.
  EXPECT_EQ(decoder.GetXmlResult(),
            L"<XmlResult version=\"2.00\">\n"
            L"\t<Tool version=\"QEV.Diag&amp;Repair_&lt;2.10&gt;\" versionID=\"7\"/>\n"
            L"\t<Inventory checksumOk=\"unknown\"/>\n"
            L"\t<SystemOperatingTime days=\"100\"/>\n"
            L"\t<ErrorCodes detected=\"2\">\n"
            L"\t\t<ErrorCode ecs=\"M01\" location=\"Socket &quot;B&quot; &lt;rear&gt;\" "
            L"detail=\"Data line stuck &amp; shorted\"/>\n"
            L"\t\t<ErrorCode ecs=\"GXX\" location=\"\" detail=\"Unknown error\"/>\n"
            L"\t</ErrorCodes>\n"
            L"</XmlResult>\n");
  EXPECT_EQ(out(), "");
}

TEST_F(GlyphorObjects, Decoder_ManyErrors_ShowsTheFirstTwoAndTheCount) {
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Encoder::Arguments a = OneError();
  a.version_of_tool = 1;
  // The count may exceed the two errors that have fields: 5 is reported while only M01 and ZZZ are
  // listed.
  a.errors_detected = 5;
  a.ecs2 = L"ZZZ";
  ASSERT_EQ(encoder.Initialize(a, {}), Encoder::kEncoded);
  Decoder decoder(folder, messages());
  ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"CZ0815", L"", L""), Decoder::kDecoded);
  const std::wstring xml = decoder.GetXmlResult();
  EXPECT_NE(xml.find(L"<ErrorCodes detected=\"5\">"), std::wstring::npos);
  EXPECT_NE(xml.find(L"<ErrorCode ecs=\"M01\" location=\"\" detail=\"\"/>"), std::wstring::npos);
  EXPECT_NE(xml.find(L"<ErrorCode ecs=\"ZZZ\" location=\"\" detail=\"\"/>"), std::wstring::npos);
  // The search starts at ZZZ, already past the opening of the second element, so any hit would be
  // a third one.
  EXPECT_EQ(xml.find(L"<ErrorCode ecs=", xml.find(L"ZZZ")), std::wstring::npos);
  EXPECT_NE(xml.find(L"<Tool version=\"\" versionID=\"1\"/>"), std::wstring::npos);
}

TEST_F(GlyphorObjects, Decoder_NotDecoded_GivesTheNotInitializedForm) {
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Encoder::Arguments a = OneError();
  a.version_of_tool = 1;
  ASSERT_EQ(encoder.Initialize(a, {}), Encoder::kEncoded);
  const std::wstring code = encoder.GetYorbCode();

  struct Case {
    const char* name;
    std::wstring code;
    std::wstring serial;
    ULONG result;
  };
  const Case cases[] = {
      {"other serial", code, L"CZ0816", Decoder::kCheckMismatch},
      {"bad length", code.substr(1), L"CZ0815", Decoder::kBadLength},
      {"empty", L"", L"", Decoder::kBadLength},
  };
  const std::wstring not_initialized =
      L"<XmlResult>\n\t<Exception number=\"1\" description=\"not initialized\"/>\n"
      L"</XmlResult>\n";
  Decoder decoder(folder, messages());
  EXPECT_EQ(decoder.GetXmlResult(), not_initialized);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good decode comes first in each row, so the failing call has a result to discard. The
    // encoder differs: it keeps its last code over a failed call.
    ASSERT_EQ(decoder.Initialize(code, L"CZ0815", L"", L""), Decoder::kDecoded);
    EXPECT_EQ(decoder.Initialize(c.code, c.serial, L"", L""), c.result);
    EXPECT_EQ(decoder.GetXmlResult(), not_initialized);
  }
  EXPECT_EQ(out(), "");
}

TEST_F(GlyphorObjects, Decoder_LanguageCode_KeepsTwoCharacters) {
  XmlFolder folder(module_folder());
  Decoder decoder(folder, messages());
  // Shorter codes are not padded. The last row shows that characters are counted, not UTF-8 bytes,
  // since both accented letters survive.
  const std::wstring_view codes[][2] = {{L"DE", L"DE"},
                                        {L"ENU", L"EN"},
                                        {L"", L""},
                                        {L"f", L"f"},
                                        {L"\u00e9\u00e8x", L"\u00e9\u00e8"}};
  for (const auto& c : codes) {
    // The return value is not looked at; the language code is expected whatever the decoding
    // gives.
    decoder.Initialize(L"1000-0000-00001", L"", L"", c[0]);
    EXPECT_EQ(decoder.language_code(), c[1]);
  }
}

TEST_F(GlyphorObjects, Decoder_VersionsBesideModuleOnly_FoundAndExtEcsReadFromThere) {
  CopyFixture("Versions.xml", module_folder());
  CopyFixture("ExtEcs.xml", module_folder());
  const testing::fs::path system_folder = Folder("Windows/System32");
  XmlFolder folder(module_folder());
  // This folder holds neither XML file, so the lookup has to fall back to the module folder, and
  // the shared folder then stays there.
  folder.Set(system_folder.string());

  Encoder encoder(folder, messages());
  ASSERT_EQ(encoder.Initialize(OneError(), {"QEV.Diag", "1.00"}), Encoder::kEncoded);
  EXPECT_EQ(folder.Get(), module_folder().string());

  // Undoes the move made by the encoder, so that the decoder has to find the module folder by
  // itself.
  folder.Set(system_folder.string());
  Decoder decoder(folder, messages());
  ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"CZ0815", L"", L""), Decoder::kDecoded);
  const std::wstring xml = decoder.GetXmlResult();
  EXPECT_NE(xml.find(L"<Tool version=\"QEV.Diag_1.00\" versionID=\"12\"/>"), std::wstring::npos);
  EXPECT_NE(xml.find(L"location=\"Memory bank 3\" detail=\"Data line stuck &amp; shorted\""),
            std::wstring::npos);
  EXPECT_EQ(folder.Get(), module_folder().string());
  EXPECT_EQ(out(), "");
}

TEST_F(GlyphorObjects, Decoder_SetPathXml_MovesTheFolderOfEveryObject) {
  const testing::fs::path data = Folder("Data");
  CopyFixture("Versions.xml", data);
  // Differs from the fixture beside the module, which describes location 3 as "Memory bank 3", so
  // the text found tells which file was read. It has no detail texts, hence the empty detail
  // below.
  WriteFile(data / "ExtEcs.xml",
            "<E><C Code='M01'><Locations><L Code='3' Description='From SetPathXml'/></Locations>"
            "</C></E>");
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Decoder decoder(folder, messages());
  // Set through the decoder only; the encoder finds version 12 because both use the same folder
  // object.
  EXPECT_EQ(decoder.SetPathXml(data.wstring()), 0u);
  EXPECT_EQ(folder.Get(), data.string());

  ASSERT_EQ(encoder.Initialize(OneError(), {"QEV.Diag", "1.00"}), Encoder::kEncoded);
  ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"CZ0815", L"", L""), Decoder::kDecoded);
  const std::wstring xml = decoder.GetXmlResult();
  EXPECT_NE(xml.find(L"versionID=\"12\""), std::wstring::npos);
  EXPECT_NE(xml.find(L"location=\"From SetPathXml\" detail=\"\""), std::wstring::npos);
}

TEST_F(GlyphorObjects, EncoderAndDecoder_WideTexts_RoundTrip) {
  XmlFolder folder(module_folder());
  Encoder encoder(folder, messages());
  Decoder decoder(folder, messages());
  Encoder::Arguments a = OneError();
  a.version_of_tool = 3;
  a.errors_detected = 2;
  a.ecs1 = L"q7";
  a.ecs2 = L"1AB";  // not a letter first: still a code its own decoder takes
  // The decoder gets this serial without the tab and with BC in capitals. The accented letter is
  // written alike on both sides, so only ASCII letters change case here.
  a.serial_no = L"\u00c4bc-123\t";
  ASSERT_EQ(encoder.Initialize(a, {}), Encoder::kEncoded);
  ASSERT_EQ(decoder.Initialize(encoder.GetYorbCode(), L"\u00c4BC-123", L"", L""),
            Decoder::kDecoded);
  const std::wstring xml = decoder.GetXmlResult();
  EXPECT_NE(xml.find(L"<ErrorCode ecs=\"Q7\""), std::wstring::npos);
  // The second error, 1AB, decodes without failing but is shown with an empty ecs.
  EXPECT_NE(xml.find(L"<ErrorCode ecs=\"\""), std::wstring::npos);
}

TEST_F(GlyphorObjects, EscapeXmlAttribute_EveryMarkupCharacter) {
  // Tab and line ends become character references because an XML parser would turn the raw
  // characters into spaces inside an attribute. Control character 1 is not allowed in XML 1.0 even
  // as a reference, so it becomes a question mark. The j after \x01 must not be replaced by a hex
  // digit, which would extend the escape.
  EXPECT_EQ(EscapeXmlAttribute("a&b<c>d\"e'f\tg\nh\ri\x01j"),
            "a&amp;b&lt;c&gt;d&quot;e&apos;f&#9;g&#10;h&#13;i?j");
  // Bytes from 0x80 up must not be taken for control characters, or UTF-8 text would be damaged.
  EXPECT_EQ(EscapeXmlAttribute("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace glyphor
