// Encoding and decoding of the result code: field layout, check value, serial-number scrambling,
// the alphabet and the display groups.
#include "glyphor/return_statement_data.h"

#include <algorithm>

#include "bit_stream.h"

namespace glyphor {
namespace {

// Field widths, in stream order.
constexpr int kToolVersionBits = 7;
constexpr int kChecksumBits = 16;
constexpr int kOperatingTimeBits = 11;
constexpr int kErrorCountBits = 6;
constexpr int kFirstIndexBits = 5;
constexpr int kOtherIndexBits = 6;
constexpr int kLocationBits = 4;
constexpr int kDetailBits = 4;
constexpr int kCheckBits = 6;
constexpr int kSymbolBits = 5;

constexpr std::size_t kEcsChars = 3;

// The three forms of a code. The error count field is present only in the general form; an
// 18- or 13-character code stands for exactly two or one errors.
struct Layout {
  int code_chars;
  int packed_length;  // bytes in use plus 1
  bool count_field;
};
constexpr Layout kOneError{13, 10, false};
constexpr Layout kTwoErrors{18, 13, false};
constexpr Layout kGeneral{20, 13, true};

Layout LayoutForCount(std::uint16_t error_count) {
  if (error_count == 1)
    return kOneError;
  if (error_count == 2)
    return kTwoErrors;
  return kGeneral;
}

const Layout* LayoutForLength(std::size_t code_chars) {
  for (const Layout* layout : {&kOneError, &kTwoErrors, &kGeneral}) {
    if (static_cast<std::size_t>(layout->code_chars) == code_chars)
      return layout;
  }
  return nullptr;
}

// Texts reach us from C strings; nothing after a NUL belongs to them.
std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::uint8_t FirstIndex(char c) {
  c = AsciiUpper(c);
  if (c >= 'A' && c <= 'Z')
    return static_cast<std::uint8_t>(c - 'A');
  return CReturnStatementData::kNoLetter;
}

std::uint8_t OtherIndex(char c) {
  c = AsciiUpper(c);
  if (c >= 'A' && c <= 'Z')
    return static_cast<std::uint8_t>(c - 'A');
  if (c >= '0' && c <= '9')
    return static_cast<std::uint8_t>(26 + (c - '0'));
  if (c == '\0')
    return CReturnStatementData::kTerminator;
  return CReturnStatementData::kNoCharacter;
}

// Indices back to text: the text ends at the first index that is no character.
std::string TextFromIndices(const std::array<std::uint8_t, 3>& index) {
  std::string text;
  if (index[0] >= 26)
    return text;
  text.push_back(static_cast<char>('A' + index[0]));
  for (std::size_t i = 1; i < index.size(); ++i) {
    if (index[i] < 26) {
      text.push_back(static_cast<char>('A' + index[i]));
    } else if (index[i] < 36) {
      text.push_back(static_cast<char>('0' + (index[i] - 26)));
    } else {
      break;
    }
  }
  return text;
}

// The 5-bit value of a typed character; 255 (all bits set) for one outside the alphabet.
std::uint8_t SymbolValue(char c) {
  if (c == 'O' || c == 'D')
    c = '0';
  if (c == 'I' || c == 'L')
    c = '1';
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? 255 : static_cast<std::uint8_t>(pos);
}

}  // namespace

std::string NormaliseSerialNumber(std::string_view serial) {
  serial = UpToNul(serial);
  while (!serial.empty() && IsTrailingSpace(serial.back()))
    serial.remove_suffix(1);
  std::size_t keep = serial.size();
  if (keep > kMaxSerialBytes) {
    keep = kMaxSerialBytes;
    while (keep > 0 && (static_cast<unsigned char>(serial[keep]) & 0xC0) == 0x80)
      --keep;
  }
  std::string stored(serial.substr(0, keep));
  std::transform(stored.begin(), stored.end(), stored.begin(), AsciiUpper);
  return stored;
}

void CReturnStatementData::Reset() {
  *this = CReturnStatementData{};
}

void CReturnStatementData::SetDescriptions(std::size_t entry, std::string location_text,
                                           std::string detail_text) {
  errors_.at(entry).location_text = std::move(location_text);
  errors_.at(entry).detail_text = std::move(detail_text);
}

std::span<const std::uint8_t> CReturnStatementData::packed_bytes() const {
  auto used = static_cast<std::size_t>(std::max(packed_length_ - 1, 0));
  return std::span<const std::uint8_t>(packed_).first(used);
}

int CReturnStatementData::Encode(std::uint8_t tool_version, std::uint16_t inventory_checksum,
                                 std::uint16_t operating_time, std::uint16_t error_count,
                                 ErrorInput error1, ErrorInput error2,
                                 std::string_view serial_number) {
  if (tool_version > kMaxToolVersion)
    return kInvalidArgument;
  for (const ErrorInput& e : {error1, error2}) {
    if (e.location > kMaxLocationOrDetail || e.detail > kMaxLocationOrDetail) {
      return kInvalidArgument;
    }
  }

  // Built aside and committed at the end, so that a failed allocation changes nothing.
  CReturnStatementData next = *this;
  next.tool_version_ = tool_version;
  next.inventory_checksum_ = inventory_checksum;
  next.operating_time_ = std::min(operating_time, kMaxOperatingTime);
  next.error_count_ = std::min(error_count, kMaxErrorCount);
  next.StoreError(0, error1);
  next.StoreError(1, error2);
  next.serial_number_ = NormaliseSerialNumber(serial_number);
  next.check_value_ = next.ComputeCheckValue();
  next.state_ = State::kEncoded;
  next.Pack();
  next.Scramble();
  next.WriteCodeText();
  *this = std::move(next);
  return kEncoded;
}

void CReturnStatementData::StoreError(std::size_t entry, ErrorInput input) {
  // The ECS field holds three characters and a terminator: a shorter text leaves its
  // terminator in the field and blanks behind it, a longer one is cut to three characters.
  std::string_view text = UpToNul(input.ecs).substr(0, kEcsChars);
  std::array<char, kEcsChars + 1> field{' ', ' ', ' ', '\0'};
  std::copy(text.begin(), text.end(), field.begin());
  field[text.size()] = '\0';

  ErrorEntry& e = errors_[entry];
  e.ecs.assign(text);
  std::transform(e.ecs.begin(), e.ecs.end(), e.ecs.begin(), AsciiUpper);
  e.ecs_index = {FirstIndex(field[0]), OtherIndex(field[1]), OtherIndex(field[2])};
  e.location = input.location;
  e.detail = input.detail;
  e.location_text.clear();
  e.detail_text.clear();
}

std::uint8_t CReturnStatementData::ComputeCheckValue() const {
  unsigned sum = 0u + tool_version_ + inventory_checksum_ + operating_time_ + error_count_;
  for (std::size_t i = 0; i < std::min<std::size_t>(error_count_, errors_.size()); ++i) {
    const ErrorEntry& e = errors_[i];
    sum += 0u + e.ecs_index[0] + e.ecs_index[1] + e.ecs_index[2] + e.location + e.detail;
  }
  return static_cast<std::uint8_t>(sum % 64);
}

void CReturnStatementData::Pack() {
  const Layout layout = LayoutForCount(error_count_);
  packed_length_ = layout.packed_length;
  symbol_count_ = layout.code_chars + 1;
  packed_.fill(0);
  BitWriter out(packed_);
  out.Put(tool_version_, kToolVersionBits);
  out.Put(inventory_checksum_, kChecksumBits);
  out.Put(operating_time_, kOperatingTimeBits);
  if (layout.count_field)
    out.Put(error_count_, kErrorCountBits);
  for (std::size_t i = 0; i < std::min<std::size_t>(error_count_, errors_.size()); ++i) {
    const ErrorEntry& e = errors_[i];
    out.Put(e.ecs_index[0], kFirstIndexBits);
    out.Put(e.ecs_index[1], kOtherIndexBits);
    out.Put(e.ecs_index[2], kOtherIndexBits);
    out.Put(e.location, kLocationBits);
    out.Put(e.detail, kDetailBits);
  }
  out.Put(check_value_, kCheckBits);
}

// XORs the packed bytes in use with the serial number's bytes, as far as the serial reaches.
// The same operation undoes itself on decoding.
void CReturnStatementData::Scramble() {
  auto used = static_cast<std::size_t>(packed_length_ - 1);
  for (std::size_t i = 0; i < used && i < serial_number_.size(); ++i) {
    packed_[i] ^= static_cast<std::uint8_t>(serial_number_[i]);
  }
}

void CReturnStatementData::WriteCodeText() {
  const int stream_bits = (packed_length_ - 1) * 8;
  code_text_.clear();
  for (int j = 0; j < symbol_count_ - 1; ++j) {
    unsigned value = 0;
    for (int b = 0; b < kSymbolBits; ++b) {
      const int k = j * kSymbolBits + b;
      if (k < stream_bits && GetBit(packed_, k))
        value |= 1u << b;
    }
    code_text_.push_back(kAlphabet[value]);
  }
}

std::string CReturnStatementData::GetDisplayCode() const {
  if (state_ != State::kEncoded)
    return {};
  static constexpr std::size_t kGroupEnds[] = {4, 8, 13, 18};
  std::string display;
  for (std::size_t i = 0; i < code_text_.size(); ++i) {
    if (std::find(std::begin(kGroupEnds), std::end(kGroupEnds), i) != std::end(kGroupEnds)) {
      display.push_back('-');
    }
    display.push_back(code_text_[i]);
  }
  return display;
}

int CReturnStatementData::Decode(std::string_view code, std::string_view serial_number) {
  Reset();
  code = UpToNul(code);
  std::string chars;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '-') {
      if (i + 1 == code.size())
        break;
      c = code[++i];
    }
    chars.push_back(AsciiUpper(c));
    if (chars.size() > static_cast<std::size_t>(kGeneral.code_chars))
      return kBadLength;
  }
  const Layout* layout = LayoutForLength(chars.size());
  if (layout == nullptr)
    return kBadLength;
  packed_length_ = layout->packed_length;
  symbol_count_ = layout->code_chars + 1;
  // The same form as the encoder's, line ends included: a decoder that kept a line end the
  // encoder dropped would find the check value wrong for the very serial number the code was
  // made with (one read from a file or a command's output, say).
  serial_number_ = NormaliseSerialNumber(serial_number);

  std::array<std::uint8_t, 21> symbols{};
  std::transform(chars.begin(), chars.end(), symbols.begin(), SymbolValue);
  UnpackFromSymbols(symbols);
  if (ComputeCheckValue() != check_value_)
    return kCheckMismatch;
  state_ = State::kDecoded;
  return kDecoded;
}

void CReturnStatementData::UnpackFromSymbols(const std::array<std::uint8_t, 21>& symbols) {
  packed_.fill(0);
  for (int k = 0; k < kSymbolBits * (symbol_count_ - 1); ++k) {
    SetBit(packed_, k, ((symbols[k / kSymbolBits] >> (k % kSymbolBits)) & 1u) != 0);
  }
  Scramble();

  BitReader in(packed_);
  tool_version_ = static_cast<std::uint8_t>(in.Get(kToolVersionBits));
  inventory_checksum_ = static_cast<std::uint16_t>(in.Get(kChecksumBits));
  operating_time_ = static_cast<std::uint16_t>(in.Get(kOperatingTimeBits));
  if (symbol_count_ - 1 == kGeneral.code_chars) {
    error_count_ = static_cast<std::uint16_t>(in.Get(kErrorCountBits));
  } else {
    error_count_ = symbol_count_ - 1 == kTwoErrors.code_chars ? 2 : 1;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(error_count_, errors_.size()); ++i) {
    ErrorEntry& e = errors_[i];
    e.ecs_index[0] = static_cast<std::uint8_t>(in.Get(kFirstIndexBits));
    e.ecs_index[1] = static_cast<std::uint8_t>(in.Get(kOtherIndexBits));
    e.ecs_index[2] = static_cast<std::uint8_t>(in.Get(kOtherIndexBits));
    e.location = static_cast<std::uint8_t>(in.Get(kLocationBits));
    e.detail = static_cast<std::uint8_t>(in.Get(kDetailBits));
    e.ecs = TextFromIndices(e.ecs_index);
  }
  check_value_ = static_cast<std::uint8_t>(in.Get(kCheckBits));
}

}  // namespace glyphor
