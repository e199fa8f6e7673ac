// The result code: a suite run's outcome packed into 13, 18 or 20 letters and digits with a
// 6-bit check value, scrambled with the machine's serial number, and unpacked again.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace glyphor {

// The 32 code characters: the digits, then the capital letters without D, I, L and O. A 5-bit
// value v is written as kAlphabet[v]. This order is part of the format: codes already handed out
// decode only as long as it stays exactly as it is. Digits first means that "0" and "1", which a
// reader types for O, D, I and L, keep the values 0 and 1.
inline constexpr std::string_view kAlphabet = "0123456789ABCEFGHJKMNPQRSTUVWXYZ";

// Serial numbers are stored with trailing white space removed, in upper case (ASCII letters),
// cut at the first NUL and kept to their first 19 bytes (never splitting a UTF-8 sequence).
// Encoding and decoding both use this form; only its first 12 bytes influence a code.
inline constexpr std::size_t kMaxSerialBytes = 19;
std::string NormaliseSerialNumber(std::string_view serial);

class CReturnStatementData {
 public:
  // Results of Encode and Decode.
  static constexpr int kEncoded = 0;
  static constexpr int kInvalidArgument = -1;
  static constexpr int kDecoded = 0;
  static constexpr int kCheckMismatch = 1;
  static constexpr int kBadLength = 3;

  enum class State : int { kEmpty = 0, kEncoded = 1, kDecoded = 2 };

  // Index values that do not stand for a character. They are stored as the all-ones value of
  // their field, so that the check value is computed from what the code really carries.
  static constexpr std::uint8_t kNoLetter = 31;
  static constexpr std::uint8_t kNoCharacter = 63;
  static constexpr std::uint8_t kTerminator = 36;

  static constexpr std::uint8_t kMaxToolVersion = 127;
  static constexpr std::uint8_t kMaxLocationOrDetail = 15;
  static constexpr std::uint16_t kMaxOperatingTime = 2047;
  static constexpr std::uint16_t kMaxErrorCount = 63;

  // One error code as the caller gives it. Only the first 3 characters of the ECS text count.
  struct ErrorInput {
    std::string_view ecs;
    std::uint8_t location = 0;
    std::uint8_t detail = 0;
  };

  struct ErrorEntry {
    std::string ecs;  // at most 3 characters, upper case
    std::array<std::uint8_t, 3> ecs_index{};
    std::uint8_t location = 0;
    std::uint8_t detail = 0;
    // Filled by the decoder while it builds its XML result.
    std::string location_text;
    std::string detail_text;
  };

  CReturnStatementData() = default;

  // Validates, stores and packs all fields; the record stays as it was when the result is
  // kInvalidArgument or an exception (std::bad_alloc) leaves the call. An error count of 0 is
  // encoded in the 20-character form, which carries the count explicitly.
  int Encode(std::uint8_t tool_version, std::uint16_t inventory_checksum,
             std::uint16_t operating_time, std::uint16_t error_count, ErrorInput error1,
             ErrorInput error2, std::string_view serial_number);

  // The code of the last encoding in dash-separated groups (4-4-5, 4-4-5-5 or 4-4-5-5-2), or an
  // empty text when the record holds no encoded code.
  std::string GetDisplayCode() const;

  // Resets the record and unpacks a typed code: dashes are dropped (the character after a dash
  // is taken whatever it is; a dash at the very end is ignored), case does not matter, O and D
  // read as 0, I and L as 1.
  int Decode(std::string_view code, std::string_view serial_number);

  void Reset();

  void SetDescriptions(std::size_t entry, std::string location_text, std::string detail_text);

  State state() const { return state_; }
  std::uint8_t tool_version() const { return tool_version_; }
  std::uint16_t inventory_checksum() const { return inventory_checksum_; }
  std::uint16_t operating_time() const { return operating_time_; }
  std::uint16_t error_count() const { return error_count_; }
  const ErrorEntry& error(std::size_t entry) const { return errors_.at(entry); }
  std::uint8_t check_value() const { return check_value_; }
  int inventory_state() const { return inventory_state_; }
  const std::string& serial_number() const { return serial_number_; }
  const std::string& code_text() const { return code_text_; }
  // The packed bytes in use (9 or 12), as scrambled with the serial number.
  std::span<const std::uint8_t> packed_bytes() const;
  int symbol_count() const { return symbol_count_; }

 private:
  void StoreError(std::size_t entry, ErrorInput input);
  std::uint8_t ComputeCheckValue() const;
  void Pack();
  void Scramble();
  void WriteCodeText();
  void UnpackFromSymbols(const std::array<std::uint8_t, 21>& symbols);

  std::uint8_t tool_version_ = 0;
  std::uint16_t inventory_checksum_ = 0;
  std::uint16_t operating_time_ = 0;
  std::uint16_t error_count_ = 0;
  std::array<ErrorEntry, 2> errors_{};
  std::uint8_t check_value_ = 0;
  int inventory_state_ = -1;
  std::string serial_number_;
  std::string code_text_;
  std::array<std::uint8_t, 13> packed_{};
  int packed_length_ = 0;  // bytes in use plus 1
  int symbol_count_ = 21;  // code characters plus 1
  State state_ = State::kEmpty;
};

}  // namespace glyphor
