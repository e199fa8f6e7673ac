// The result code format: bit layout, alphabet, check value, serial scrambling, groups and the
// leniency of typed codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glyphor/return_statement_data.h"
#include "platform/testing.h"

namespace glyphor {
namespace {

using Data = CReturnStatementData;

// Checks the result code format by encoding fixed inputs with CReturnStatementData and reading
// them back through a second record. Encoded() turns an EncodeCase into an encoded record; the
// tests then take its display code, plain code text, packed bytes or field getters and mostly pass
// the text to Decode() with a serial number. That serial must match the encoder's after
// normalisation, because it scrambles the packed bytes and a wrong one shows up as a check
// mismatch. Literal codes and hand-worked symbols keep encoder and decoder from drifting together,
// which a round trip alone would not notice. The fixture adds nothing to its base, and the tests
// share no records.
class GlyphorFormat : public platform::testing::MachineRootTest {};

// Arguments of one Encode() call in the call's order, plus a label. The fields are as wide as the
// parameters, not as the packed bits, so a case can also hold values that must be capped or
// refused.
struct EncodeCase {
  const char* name;
  // Seven bits in the code: 0 to 127 are accepted, and 128 and 255 serve as refused values.
  std::uint8_t tool_version;
  std::uint16_t checksum;
  // Eleven bits in the code; larger values are capped, so 3000 is stored as 2047.
  std::uint16_t operating_time;
  // Selects the form as well: 1 gives 13 characters, 2 gives 18, and 0 or more than 2 gives 20
  // with a six-bit count capped at 63.
  std::uint16_t error_count;
  Data::ErrorInput error1;
  // Carried when the count is not 1, yet its location and detail are range-checked in that case
  // too.
  Data::ErrorInput error2;
  const char* serial;
};

// Encodes a case that must succeed and returns the record. The check is an EXPECT because the
// ASSERT macros need a function returning void; after a failure the caller still gets the record
// and goes on.
Data Encoded(const EncodeCase& c) {
  Data data;
  EXPECT_EQ(data.Encode(c.tool_version, c.checksum, c.operating_time, c.error_count, c.error1,
                        c.error2, c.serial),
            Data::kEncoded)
      << c.name;
  return data;
}

// The characters between the dashes of a display code.
std::vector<std::size_t> GroupSizes(const std::string& display) {
  // Starts with one open group, so text without a dash gives one size. A dash closes the group and
  // opens the next: "1000-0000-00001" gives 4, 4, 5.
  std::vector<std::size_t> sizes{0};
  for (char c : display) {
    if (c == '-') {
      sizes.push_back(0);
    } else {
      ++sizes.back();
    }
  }
  return sizes;
}

TEST_F(GlyphorFormat, RoundTrip_AllThreeLengths_GivesBackEveryField) {
  struct Case {
    EncodeCase input;
    std::size_t chars;
    std::vector<std::size_t> groups;
    // What the record must hold after capping, which differs from the input in the two capped
    // cases: time 3000 becomes 2047 and count 100 becomes 63.
    std::uint16_t stored_time;
    std::uint16_t stored_count;
  };
  const Case cases[] = {
      {{"one error", 12, 0xBEEF, 365, 1, {"M01", 3, 7}, {}, "CZ1234XY"}, 13, {4, 4, 5}, 365, 1},
      {{"two errors", 99, 1, 2047, 2, {"GXX", 15, 0}, {"B7", 1, 14}, "S"},
       18,
       {4, 4, 5, 5},
       2047,
       2},
      {{"five errors", 127, 0xFFFF, 0, 5, {"Z99", 15, 15}, {"A", 0, 9}, "LONGSERIAL0001"},
       20,
       {4, 4, 5, 5, 2},
       0,
       5},
      {{"count capped", 1, 2, 3, 100, {"K2", 4, 5}, {"Q", 6, 7}, ""}, 20, {4, 4, 5, 5, 2}, 3, 63},
      {{"time capped", 0, 0, 3000, 1, {"ABC", 0, 0}, {}, "X"}, 13, {4, 4, 5}, 2047, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.name);
    Data encoded = Encoded(c.input);
    // The lengths follow from the bits at five per character: 34 + 25 + 6 = 65 bits make 13, 34 +
    // 50 + 6 = 90 make 18, and with the six count bits 96 make 20, the last character holding a
    // single bit.
    ASSERT_EQ(encoded.code_text().size(), c.chars);
    EXPECT_EQ(GroupSizes(encoded.GetDisplayCode()), c.groups);
    EXPECT_EQ(encoded.operating_time(), c.stored_time);
    EXPECT_EQ(encoded.error_count(), c.stored_count);

    Data decoded;
    // Decoding goes into a fresh record, so the values compared below can come only from the text
    // and the serial number.
    ASSERT_EQ(decoded.Decode(encoded.GetDisplayCode(), c.input.serial), Data::kDecoded);
    EXPECT_EQ(decoded.state(), Data::State::kDecoded);
    EXPECT_EQ(decoded.tool_version(), c.input.tool_version);
    EXPECT_EQ(decoded.inventory_checksum(), c.input.checksum);
    EXPECT_EQ(decoded.operating_time(), c.stored_time);
    EXPECT_EQ(decoded.error_count(), c.stored_count);
    EXPECT_EQ(decoded.check_value(), encoded.check_value());
    EXPECT_EQ(decoded.inventory_state(), -1);
    // At most two errors are carried however high the count is: a stored count of 63 compares two,
    // a count of 1 compares just the first.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.stored_count, 2); ++i) {
      EXPECT_EQ(decoded.error(i).ecs, encoded.error(i).ecs) << i;
      EXPECT_EQ(decoded.error(i).ecs_index, encoded.error(i).ecs_index) << i;
      EXPECT_EQ(decoded.error(i).location, encoded.error(i).location) << i;
      EXPECT_EQ(decoded.error(i).detail, encoded.error(i).detail) << i;
    }
  }
}

// Codes worked out by hand from the layout (LSB first: version 7, checksum 16, time 11,
// [count 6], per error 5+6+6+4+4, check 6) and the alphabet 0-9 then ABCEFGHJKMNPQRSTUVWXYZ.
TEST_F(GlyphorFormat, Encode_FixedInputs_GivesHandWorkedSymbols) {
  struct Case {
    EncodeCase input;
    const char* display;
  };
  const Case cases[] = {
      // Version 1 sets stream bit 0 (symbol 0 = 1). ECS "AAA" has indices 0, 0, 0; the check
      // value 1 + 1 (count) = 2 sets bit 60 = symbol 12's lowest bit.
      {{"plain", 1, 0, 0, 1, {"AAA", 0, 0}, {}, ""}, "1000-0000-00001"},
      // The same with serial "A" (0x41): byte 0 becomes 0x01 ^ 0x41 = 0x40, that is bit 6 only,
      // the second bit of symbol 1 (value 2); symbol 0 becomes 0.
      {{"scrambled", 1, 0, 0, 1, {"AAA", 0, 0}, {}, "A"}, "0200-0000-00001"},
      // Bits 0-33 are all ones (127, 0xFFFF, 2047): symbols 0-5 are 31 ("Z"). Symbol 6 is bits
      // 30-34, the last four time bits and count bit 0 (5 = 000101b): 31. Symbol 7 holds count
      // bits 1-5 (0,1,0,0,0): 2. Symbol 8 is the first index of "Z99", 25: "T". Symbol 9 holds
      // the low five bits of "9" (35 = 100011b): 3. Symbol 10 is that index's bit 5 (1) and the
      // third index's bits 0-3 (0011b): 1 + 6 = 7. The check value is 8; bit 95, the last
      // symbol, is its bit 5: 0.
      {{"all ones", 127, 0xFFFF, 2047, 5, {"Z99", 15, 15}, {"B7", 1, 2}, ""},
       "ZZZZ-ZZZ2-T37YZ-11964-80"},
      // Regression value of an 18-character code with every field in use.
      {{"two errors", 5, 0x1234, 100, 2, {"M01", 3, 7}, {"GXX", 15, 0}, ""},
       "5H6K-0T06-EV67M-BRYHQ"},
      {{"serial", 12, 0, 0, 1, {"M01", 3, 7}, {}, "SN12345"}, "ZKM2-3TC0-TKB7C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.name);
    // Compares literal text, so a change of bit order, alphabet, check value or grouping fails
    // here even if encoder and decoder change in step.
    EXPECT_EQ(Encoded(c.input).GetDisplayCode(), c.display);
  }
}

TEST_F(GlyphorFormat, Decode_OneChangedCharacter_IsCaughtByTheCheckValue) {
  // Positions whose five bits lie in fields of small weight or in the check value itself, so
  // that every other character changes the sum modulo 64.
  struct Case {
    EncodeCase input;
    // Index into the code without dashes. In the 13-character form position 7 is bits 35 to 39:
    // the first ECS index's upper four bits, weights 2 to 16, and the second index's lowest bit,
    // weight 1. A changed character therefore moves the sum by 1 to 31 in either direction, never
    // by a multiple of 64.
    std::size_t position;
  };
  const Case cases[] = {
      {{"tool version", 12, 77, 9, 1, {"M01", 3, 7}, {}, "SN1"}, 0},
      {{"first index", 12, 77, 9, 1, {"M01", 3, 7}, {}, "SN1"}, 7},
      {{"check value, 13", 12, 77, 9, 1, {"M01", 3, 7}, {}, "SN1"}, 12},
      {{"check value, 18", 12, 77, 9, 2, {"M01", 3, 7}, {"B7", 1, 2}, "SN1"}, 17},
      {{"check value, 20", 12, 77, 9, 9, {"M01", 3, 7}, {"B7", 1, 2}, "SN1"}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.name);
    const std::string code = Encoded(c.input).code_text();
    Data decoded;
    // Besides proving the code good, this fills the record, so the kEmpty check after the first
    // changed character shows that a failed decoding clears an earlier result.
    ASSERT_EQ(decoded.Decode(code, c.input.serial), Data::kDecoded);
    for (char other : kAlphabet) {
      // The original character would decode, so it is left out of the substitutions.
      if (other == code[c.position])
        continue;
      std::string changed = code;
      changed[c.position] = other;
      EXPECT_EQ(decoded.Decode(changed, c.input.serial), Data::kCheckMismatch) << changed;
      EXPECT_EQ(decoded.state(), Data::State::kEmpty);
    }
  }
}

TEST_F(GlyphorFormat, Decode_WrongLength_Gives3) {
  const char* codes[] = {"",
                         "1000-0000-0000",             // 12
                         "1000-0000-000010",           // 14
                         "1000--0000-00001",           // the second dash is a character: 14
                         "5H6K-0T06-EV67M-BRYH",       // 17
                         "5H6K-0T06-EV67M-BRYHQ0",     // 19
                         "ZZZZ-ZZZ2-T37YZ-11964-800",  // 21
                         "ZZZZZZZ2T37YZ11964800000000000000000000"};
  for (const char* code : codes) {
    // A fresh record for each code: a rejected length must leave it empty.
    Data data;
    EXPECT_EQ(data.Decode(code, ""), Data::kBadLength) << code;
    EXPECT_EQ(data.state(), Data::State::kEmpty) << code;
  }
}

TEST_F(GlyphorFormat, Decode_TypedVariants_DecodeLikeThePrintedCode) {
  struct Case {
    const char* serial;
    const char* printed;
    std::vector<const char*> typed;
  };
  const Case cases[] = {
      {"",
       "1000-0000-00001",
       {"1000000000001", "L000-OOOO-DDDD1", "i000-0000-0000l", "1000-0000-0000-1",
        "1000-0000-00001-", "10-00-00-00-00-00-1"}},
      {"SN12345", "ZKM2-3TC0-TKB7C", {"zkm2-3tc0-tkb7c", "ZKM23TCOTKB7C", "zKm2-3TcD-tKb7C"}},
  };
  for (const Case& c : cases) {
    // The printed form is the reference: a variant must give the same fields, not merely pass the
    // check.
    Data printed;
    ASSERT_EQ(printed.Decode(c.printed, c.serial), Data::kDecoded) << c.printed;
    for (const char* code : c.typed) {
      Data decoded;
      ASSERT_EQ(decoded.Decode(code, c.serial), Data::kDecoded) << code;
      EXPECT_EQ(decoded.tool_version(), printed.tool_version()) << code;
      EXPECT_EQ(decoded.error(0).ecs, printed.error(0).ecs) << code;
      EXPECT_EQ(decoded.error(0).location, printed.error(0).location) << code;
    }
  }
  // A character outside the alphabet keeps its place and spoils the check.
  Data decoded;
  // The second of two adjacent dashes counts as a character. Twelve digits and that dash make 13,
  // so the length passes and the check value has to reject the code.
  EXPECT_EQ(decoded.Decode("1000-0000--0001", ""), Data::kCheckMismatch);
  EXPECT_EQ(decoded.Decode("1000-0000-0#001", ""), Data::kCheckMismatch);
}

TEST_F(GlyphorFormat, SerialNumber_NormalisedAlikeByEncoderAndDecoder) {
  const EncodeCase plain{"plain", 12, 0, 0, 1, {"M01", 3, 7}, {}, "SN12345"};
  const std::string code = Encoded(plain).code_text();
  // Trailing white space and letter case must not reach the scrambling, so these serials have to
  // give one and the same code.
  const char* encode_serials[] = {"SN12345", "SN12345 \t", "SN12345\r\n", "sn12345",
                                  "SN12345\n\v\f"};
  for (const char* serial : encode_serials) {
    EncodeCase input = plain;
    input.serial = serial;
    const Data encoded = Encoded(input);
    EXPECT_EQ(encoded.code_text(), code) << serial;
    EXPECT_EQ(encoded.serial_number(), "SN12345") << serial;
  }
  const char* decode_serials[] = {"SN12345", "sn12345", "SN12345\r\n", "SN12345 \t "};
  for (const char* serial : decode_serials) {
    Data decoded;
    EXPECT_EQ(decoded.Decode(code, serial), Data::kDecoded) << serial;
  }
  Data decoded;
  // The last digit differs, 0x35 against 0x36, which flips bits 48 and 49 of the stream. They are
  // bits 3 and 4 of the third ECS index, so 27 is read as 3 and the sum is 24 short of the check
  // value.
  EXPECT_EQ(decoded.Decode(code, "SN12346"), Data::kCheckMismatch);
  EXPECT_EQ(decoded.Decode(code, ""), Data::kCheckMismatch);
}

TEST_F(GlyphorFormat, SerialNumber_ScramblesOnlyAsFarAsItReaches) {
  EncodeCase input{"plain", 77, 0x5A5A, 1234, 2, {"M01", 3, 7}, {"GXX", 15, 0}, ""};
  const Data clear = Encoded(input);
  input.serial = "ABCDE";
  const Data scrambled = Encoded(input);
  // An 18-character code has 90 bits, which fill 11 bytes and part of a twelfth.
  ASSERT_EQ(clear.packed_bytes().size(), 12u);
  ASSERT_EQ(scrambled.packed_bytes().size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // Scrambling is a byte-by-byte XOR from the first byte on. Five serial characters change bytes
    // 0 to 4, and bytes 5 to 11 stay as packed. The serial is already upper case, so its raw
    // characters can be used here.
    const std::uint8_t expected =
        i < 5 ? clear.packed_bytes()[i] ^ input.serial[i] : clear.packed_bytes()[i];
    EXPECT_EQ(scrambled.packed_bytes()[i], expected) << i;
  }
}

// The 20-character form uses all 12 packed bytes, so all of the first 12 serial bytes count.
TEST_F(GlyphorFormat, SerialNumber_Over19Characters_KeepsTheFirst19AndFirst12Count) {
  EncodeCase input{"long", 3, 0, 0, 5, {"M01", 3, 7}, {"GXX", 1, 0}, "ABCDEFGHIJKL-one-two-three"};
  const Data first = Encoded(input);
  // Twelve letters, "-ONE" and "-TW" make the 19 characters kept.
  EXPECT_EQ(first.serial_number(), "ABCDEFGHIJKL-ONE-TW");
  input.serial = "ABCDEFGHIJKL/other";
  // Differs from the first serial only from the thirteenth byte on, past the last packed byte, so
  // the code stays the same.
  EXPECT_EQ(Encoded(input).code_text(), first.code_text());
  input.serial = "ABCDEFGHIJK";
  // With 11 characters the twelfth packed byte is no longer changed by the "L", so the code
  // differs.
  EXPECT_NE(Encoded(input).code_text(), first.code_text());

  Data decoded;
  EXPECT_EQ(decoded.Decode(first.code_text(), "ABCDEFGHIJKL and anything after"), Data::kDecoded);

  // Cutting never splits a UTF-8 sequence; a NUL ends the text.
  EXPECT_EQ(NormaliseSerialNumber("abcdefghijklmnopqr\xC3\xA9xyz"), "ABCDEFGHIJKLMNOPQR");
  // The length is given explicitly because a view built from the bare literal would already end at
  // the NUL and leave nothing to test.
  EXPECT_EQ(NormaliseSerialNumber(std::string_view("sn1\0rest", 8)), "SN1");
  // White space is stripped at the end only; leading and inner blanks are part of the serial
  // number and count in the scrambling.
  EXPECT_EQ(NormaliseSerialNumber("  lead stays \t\r\n"), "  LEAD STAYS");
}

TEST_F(GlyphorFormat, EcsText_StoredAsItsFirstThreeCharacters) {
  struct Case {
    const char* ecs;
    // Letters are 0 to 25 and digits 26 to 35, so "M01" is 12, 26, 27. This numbering has all 26
    // letters, unlike the code's alphabet. The terminator marks the place just after a shorter
    // text, and places behind it hold kNoCharacter.
    std::array<std::uint8_t, 3> indices;
    const char* decoded;
  };
  const Case cases[] = {
      {"M01", {12, 26, 27}, "M01"},
      {"m0z", {12, 26, 25}, "M0Z"},
      {"B7", {1, 33, Data::kTerminator}, "B7"},
      {"A", {0, Data::kTerminator, Data::kNoCharacter}, "A"},
      {"", {Data::kNoLetter, Data::kNoCharacter, Data::kNoCharacter}, ""},
      {"M01XYZ", {12, 26, 27}, "M01"},
      // Not a letter first: carried as "no letter" and still decodable.
      {"1AB", {Data::kNoLetter, 0, 1}, ""},
      {"-", {Data::kNoLetter, Data::kTerminator, Data::kNoCharacter}, ""},
      {"AB-", {0, 1, Data::kNoCharacter}, "AB"},
      {"A B", {0, Data::kNoCharacter, 1}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ecs);
    const EncodeCase input{c.ecs, 9, 0, 0, 1, {c.ecs, 2, 3}, {}, "SN"};
    const Data encoded = Encoded(input);
    EXPECT_EQ(encoded.error(0).ecs_index, c.indices);
    Data decoded;
    ASSERT_EQ(decoded.Decode(encoded.code_text(), "SN"), Data::kDecoded);
    EXPECT_EQ(decoded.error(0).ecs_index, c.indices);
    // The text read back stops at the first index that is not a character: "A B" keeps index 1 for
    // its "B" but gives "A".
    EXPECT_EQ(decoded.error(0).ecs, c.decoded);
  }
  EncodeCase longer{"longer", 9, 0, 0, 1, {"M01XYZ", 2, 3}, {}, "SN"};
  EncodeCase exact{"exact", 9, 0, 0, 1, {"M01", 2, 3}, {}, "SN"};
  // Characters after the third are dropped before packing, so they change neither the fields nor
  // the check value.
  EXPECT_EQ(Encoded(longer).code_text(), Encoded(exact).code_text());
}

// Tool version, location and detail are refused when they do not fit their 7, 4 and 4 bits,
// whereas operating time and error count are capped. A refused call must change nothing in the
// record, whether it was encoded or empty before.
TEST_F(GlyphorFormat, Encode_InvalidArgument_LeavesTheRecordAsItWas) {
  const EncodeCase good{"good", 12, 0, 0, 1, {"M01", 3, 7}, {}, "SN1"};
  const EncodeCase bad[] = {
      {"tool version 128", 128, 0, 0, 1, {"M01", 3, 7}, {}, "SN1"},
      {"tool version 255", 255, 0, 0, 1, {"M01", 3, 7}, {}, "SN1"},
      {"location 1", 12, 0, 0, 1, {"M01", 16, 7}, {}, "SN1"},
      {"detail 1", 12, 0, 0, 1, {"M01", 3, 16}, {}, "SN1"},
      {"location 2, one error", 12, 0, 0, 1, {"M01", 3, 7}, {"GXX", 16, 0}, "SN1"},
      {"detail 2, one error", 12, 0, 0, 1, {"M01", 3, 7}, {"GXX", 0, 200}, "SN1"},
  };
  for (const EncodeCase& c : bad) {
    SCOPED_TRACE(c.name);
    // Starts from a good record so that a partly written one would show: the tool version must
    // still be 12 and the display code unchanged.
    Data data = Encoded(good);
    const std::string display = data.GetDisplayCode();
    EXPECT_EQ(data.Encode(c.tool_version, c.checksum, c.operating_time, c.error_count, c.error1,
                          c.error2, c.serial),
              Data::kInvalidArgument);
    EXPECT_EQ(data.GetDisplayCode(), display);
    EXPECT_EQ(data.tool_version(), 12);
    EXPECT_EQ(data.state(), Data::State::kEncoded);

    Data empty;
    EXPECT_EQ(empty.Encode(c.tool_version, c.checksum, c.operating_time, c.error_count, c.error1,
                           c.error2, c.serial),
              Data::kInvalidArgument);
    EXPECT_EQ(empty.GetDisplayCode(), "");
    EXPECT_EQ(empty.state(), Data::State::kEmpty);
  }
}

TEST_F(GlyphorFormat, Encode_NoErrors_UsesTheGeneralFormWithCountZero) {
  const Data encoded = Encoded({"none", 12, 4711, 30, 0, {"M01", 3, 7}, {}, "SN1"});
  // A count of 0 has no short form of its own, since the 13- and 18-character forms imply one and
  // two errors. It takes the 20-character form, whose count field can say 0.
  ASSERT_EQ(encoded.code_text().size(), 20u);
  Data decoded;
  ASSERT_EQ(decoded.Decode(encoded.GetDisplayCode(), "SN1"), Data::kDecoded);
  EXPECT_EQ(decoded.error_count(), 0);
  EXPECT_EQ(decoded.inventory_checksum(), 4711);
  EXPECT_EQ(decoded.operating_time(), 30);
}

TEST_F(GlyphorFormat, DisplayCode_EmptyUnlessEncoded) {
  Data data;
  EXPECT_EQ(data.GetDisplayCode(), "");
  // A record without a code answers 21, which is none of the three valid lengths, so it cannot be
  // taken for a real code.
  EXPECT_EQ(data.symbol_count(), 21);
  // Decoding succeeds and still yields no display code: the text is offered for records filled by
  // Encode() only.
  ASSERT_EQ(data.Decode("1000-0000-00001", ""), Data::kDecoded);
  EXPECT_EQ(data.GetDisplayCode(), "");
}

}  // namespace
}  // namespace glyphor
