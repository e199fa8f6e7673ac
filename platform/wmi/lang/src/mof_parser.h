// The MOF parser: files and their includes into declarations, with the pragmas applied.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mof_ast.h"
#include "mof_lexer.h"
#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang::detail {

struct MofFailure {
  LONG phase = kMofPhaseNone;
  HRESULT hr = kWbemNoError;
  LONG objectNum = 0;
  int firstLine = 0;
  int lastLine = 0;
  std::string file;
  std::string message;
};

// "\\\\.\\root\\x" (as read from the text, so "\\.\root\x"), "root\x", "\root\x" are absolute;
// other names are relative to `current`. False with the reason for a remote server or a bad
// name.
bool ResolveNamespace(std::string_view current, std::string_view text, std::string& out,
                      std::string* reason);

class MofParser {
 public:
  explicit MofParser(const MofCompileOptions& options);

  bool ParseFile(const std::filesystem::path& path);
  bool ParseBuffer(std::string_view bytes, const std::string& name);

  const std::vector<MofDecl>& decls() const { return decls_; }
  bool autorecover() const { return autorecover_; }
  const std::vector<std::string>& files() const { return files_; }
  const MofFailure& failure() const { return failure_; }
  LONG classCount() const { return class_count_; }
  LONG instanceCount() const { return instance_count_; }

 private:
  bool ParseText(std::string_view bytes, const std::string& name,
                 const std::filesystem::path& directory, const std::string& nameSpace,
                 LONG classFlags, LONG instanceFlags, int include_line,
                 const std::string& includer);

  MofCompileOptions options_;
  std::vector<MofDecl> decls_;
  std::vector<std::string> files_;
  std::set<std::string> active_;  // files being read, to refuse include cycles
  MofInputBudget budget_;         // what all files of the compile may bring
  int depth_ = 0;
  bool autorecover_ = false;
  LONG object_count_ = 0;
  LONG class_count_ = 0;
  LONG instance_count_ = 0;
  MofFailure failure_;

  friend class FileParser;
};

}  // namespace platform::wmi::lang::detail
