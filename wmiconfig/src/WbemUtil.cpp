// Parsing and checking the command line.
#include "wmiconfig/WbemUtil.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

// Turns the slash-prefixed arguments of the command line into the fields of a WbemUtil object and
// decides whether their combination makes sense. ParseCmdLine feeds ParseToken, makes the two file
// paths absolute and returns the answer of CheckParams. CheckParams reads an empty string as an
// option that was not given, and it rewrites the registry key as its last step, so it must run
// once, after parsing.
const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// Takes the run of quotes off each end and leaves inner ones: "a.mof" gives a.mof, and a text of
// quotes alone gives an empty string.
std::string Unquoted(std::string text) {
  while (!text.empty() && text.back() == '"')
    text.pop_back();
  std::size_t first = text.find_first_not_of('"');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// An absolute path of at most 260 characters, else the text as it was.
void MakeAbsolute(std::string& path) {
  if (path.empty())
    return;
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (!error && full.string().size() < 260)
    path = full.lexically_normal().string();
}

bool Refuse(const char* text, const char* value_format = "", const std::string& value = {}) {
  gg_trace.Trace(1, "WbemUtil::CheckParams", "Internal", text, value_format, value.c_str());
  return false;
}

}  // namespace

// Expects the word without its slash and compares it without regard to case. A flag word sets its
// member through the table's member pointer, so a new flag needs just a row there; mof=, ini= and
// key= take the rest as their value.
bool WbemUtil::ParseToken(const char* token) {
  gg_trace.Trace(4, "WbemUtil::ParseToken", "Enter", "", "szToken='%s'", token);
  bool known = true;
  std::string text = token;
  struct Word {
    const char* word;
    BOOL WbemUtil::*flag;
  };
  static constexpr Word kWords[] = {
      {"?", &WbemUtil::Help},           {"dd", &WbemUtil::Delete},
      {"cf", &WbemUtil::Compile},       {"cm", &WbemUtil::CompileFromReg},
      {"sq", &WbemUtil::SetQualifiers}, {"force", &WbemUtil::Force},
      {"system", &WbemUtil::System},    {"backup", &WbemUtil::Backup}};
  const Word* matched = nullptr;
  for (const Word& word : kWords)
    if (strcasecmp(text.c_str(), word.word) == 0)
      matched = &word;
  if (matched != nullptr) {
    this->*(matched->flag) = TRUE;
  } else if (strncasecmp(text.c_str(), "mof=", 4) == 0) {
    mof = Unquoted(text.substr(4));
  } else if (strncasecmp(text.c_str(), "ini=", 4) == 0) {
    ini = Unquoted(text.substr(4));
  } else if (strncasecmp(text.c_str(), "key=", 4) == 0) {
    // Unlike the two file options, key= drops leading spaces and keeps quotes.
    std::string rest = text.substr(4);
    std::size_t first = rest.find_first_not_of(' ');
    reg = first == std::string::npos ? std::string() : rest.substr(first);
  } else {
    gg_trace.Trace(1, "WbemUtil::ParseToken", "Internal", "Unknown parameter", "%s", token);
    known = false;
  }
  gg_trace.Trace(4, "WbemUtil::ParseToken", "Leave", "", "ret=%s", TrueFalse(known));
  return known;
}

bool WbemUtil::CheckParams() {
  gg_trace.Trace(3, "WbemUtil::CheckParams", "Enter", "",
                 "\nCompile=%s, Delete=%s, CompileFromReg=%s\nForce=%s, System=%s\n"
                 "SetQualifiers=%s\nBackup=%s\nmof='%s'\nini='%s'\nreg='%s'\n",
                 TrueFalse(Compile), TrueFalse(Delete), TrueFalse(CompileFromReg), TrueFalse(Force),
                 TrueFalse(System), TrueFalse(SetQualifiers), TrueFalse(Backup), mof.c_str(),
                 ini.c_str(), reg.c_str());
  bool accepted = [&] {
    // Help wins over the rest: no combination is checked, and reg keeps the text it was given.
    if (Help)
      return true;
    int actions = 0;
    if (Compile) {
      ++actions;
      if (!ini.empty())
        return Refuse("It is not possible to have ini-file with /cf", "name='%s'", ini);
      if (!reg.empty())
        return Refuse("It is not possible to have a reg key with /cf", "name='%s'", reg);
      if (mof.empty())
        return Refuse("Name of MOF file is missing with /cf");
    }
    if (Delete) {
      ++actions;
      if (!reg.empty())
        return Refuse("It is not possible to have a reg key with /dd", "name='%s'", reg);
      if (mof.empty() && ini.empty())
        return Refuse("At least a mof file or ini file has to be specified with /dd");
      if (System)
        return Refuse("It is not possible to have /system with /dd");
    }
    if (CompileFromReg) {
      ++actions;
      if (!ini.empty())
        return Refuse("It is not possible to have ini-file with /cm", "name='%s'", ini);
      if (!mof.empty())
        return Refuse("It is not possible to have MOF file with /cm", "name='%s'", mof);
      if (Force)
        return Refuse("It is not possible to have /force parameter with /cm");
    }
    if (SetQualifiers) {
      ++actions;
      if (ini.empty())
        return Refuse("/sq requires /ini with a configuration file");
    }
    // Tested after the blocks above, so a conflict within one action gets its own message. /cf /dd
    // /mof=a.mof passes both of its blocks and is refused here with a count of 2; no action at all
    // passes.
    if (actions > 1)
      return Refuse("Only one action: /cf, /dd, /cm is allowed");
    // A given key is taken as relative to the machine hive: SOFTWARE\X becomes
    // HKEY_LOCAL_MACHINE\SOFTWARE\X.
    if (CompileFromReg)
      reg = reg.empty() ? std::string(kDefaultMofListKey) : "HKEY_LOCAL_MACHINE\\" + reg;
    return true;
  }();
  gg_trace.Trace(3, "WbemUtil::CheckParams", "Leave", "", "ret=%s", TrueFalse(accepted));
  return accepted;
}

bool ParseCmdLine(WbemUtil& util, int argc, char** argv) {
  // Element 0 is the program's path, which begins with "/" wherever it is absolute.
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && argv[i][0] == '/')
      util.ParseToken(argv[i] + 1);
  MakeAbsolute(util.ini);
  MakeAbsolute(util.mof);
  return util.CheckParams();
}

}  // namespace qantel
