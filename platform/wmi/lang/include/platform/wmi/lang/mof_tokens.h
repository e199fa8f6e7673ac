// MOF text: decoding of the file's bytes and the token scanner that the compiler reads, also
// for programs that only look for names in a MOF file.
#pragma once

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
};

// Splits the whole text; comments (// and /* */) are dropped. The last token is kEnd.
bool TokenizeMof(std::string_view text, std::vector<MofToken>& out, MofLexError& error);

}  // namespace platform::wmi::lang
