// MOF text: decoding of the file's bytes and the token scanner that the compiler reads, also
// for programs that only look for names in a MOF file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/model.h"

namespace platform::wmi::lang {

// UTF-16 (LE or BE, with its byte order mark) and UTF-8 (with or without one) become UTF-8;
// any other 8-bit text is taken as Latin-1. False for a UTF-16 file with an odd byte count.
bool DecodeMofText(std::string_view bytes, std::string& text, std::string* reason);

enum class MofTok { kName, kString, kChar, kNumber, kAlias, kPragma, kPunct, kEnd };

struct MofToken {
  MofTok kind = MofTok::kEnd;
  std::string text;  // name, decoded string or character, alias with its '$', number as written
  Value number;      // kNumber
  char punct = 0;    // kPunct: one of { } [ ] ( ) ; , : =
  int line = 1;
};

struct MofLexError {
  int line = 0;
  std::string reason;
  bool beyondBound = false;  // more text than the bound allows, not a syntax error
};

// Splits the whole text; comments (// and /* */) are dropped. The last token is kEnd.
bool TokenizeMof(std::string_view text, std::vector<MofToken>& out, MofLexError& error);
// The same with at most `maxTokens` tokens (the end token counted): false, with
// beyondBound set, for a longer text, which is never held whole.
bool TokenizeMof(std::string_view text, std::vector<MofToken>& out, MofLexError& error,
                 std::size_t maxTokens);

// The largest MOF file (compiled, included or scanned) that is read.
inline constexpr std::uintmax_t kMaxMofFileBytes = 64u << 20;

enum class MofFileError { kNone, kOpen, kNotRegular, kTooLarge, kRead };

// The bytes of a MOF file: only a regular file (a folder, fifo or device is refused without
// reading from it) of at most kMaxMofFileBytes.
MofFileError ReadMofFile(const std::filesystem::path& path, std::string& bytes);

// What one compile or scan reads in all: its file and the files it includes, every inclusion
// counted (a file included twice counts twice, with its bytes and tokens each time). A public
// schema includes tens of thousands of files at the most, each of them once, and a file it
// shares a few thousand times at the most; includes that fan out (each file including several
// others, none twice on one chain) read the same files again and again and end at the bound of
// files read again, and text made of tokens alone ends at the bound of tokens, with an error
// instead of taking time and memory without end.
inline constexpr std::size_t kMaxMofFilesRead = 65536;
inline constexpr std::size_t kMaxMofFilesReadAgain = 4096;
inline constexpr std::uintmax_t kMaxMofInputBytes = kMaxMofFileBytes;
// A token takes about 90 bytes: this keeps the tokens of one compile near 100 MiB.
inline constexpr std::size_t kMaxMofTokens = std::size_t{1} << 20;

class MofInputBudget {
 public:
  // TokenizeMof of one more file (`file` its canonical path, `fileBytes` bytes as read, `text`
  // decoded), counted against the bounds: false, with error.beyondBound set and the reason, when
  // the files read so far come to more than they allow; false for a syntax error as TokenizeMof
  // gives it.
  bool Tokenize(const std::string& file, std::uintmax_t fileBytes, std::string_view text,
                std::vector<MofToken>& out, MofLexError& error);

 private:
  std::set<std::string> read_;  // the files read once
  std::size_t readAgain_ = 0;
  std::size_t files_ = 0;
  std::uintmax_t bytes_ = 0;
  std::size_t tokens_ = 0;
};

// Where "#pragma include" finds a file: an absolute name as it stands, a relative one beside
// the including file, else in the current directory.
std::filesystem::path MofIncludePath(const std::filesystem::path& includerFolder,
                                     const std::string& name);

// The namespace a "#pragma namespace" text selects while `current` is in force, resolved as
// the compiler resolves it: \\.\root\x, \\localhost\root\x (or the host's own name), root\x
// and \root\x are absolute, other names are relative to `current`. False with the reason for
// another machine or a bad name.
bool ResolveMofNamespace(std::string_view current, std::string_view text, std::string& out,
                         std::string* reason);

}  // namespace platform::wmi::lang
