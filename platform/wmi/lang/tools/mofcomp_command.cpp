// The `mofcomp` command.
#include "mofcomp_command.h"

#include <cstdio>
#include <filesystem>

namespace platform::wmi::lang {

namespace {

// Reads the command line into compile options and one file name, passes them with the caller's
// target to CompileMofFile, and turns the report into text and an exit code. Help and usage errors
// return before anything is compiled. Afterwards a failure goes to `err` with its place, phase and
// code, a check prints only counts, and a finished compile lists its stored operations.
constexpr char kUsage[] =
    "usage: mofcomp [-check] [-N:namespace] [-autorecover]\n"
    "               [-class:createonly|updateonly|safeupdate|forceupdate]\n"
    "               [-instance:createonly|updateonly] FILE\n"
    "       mofcomp -? | /?\n"
    "Exit codes: 0 compiled (or checked), 1 the compile failed or the command line is wrong.\n";

// Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes stay
// as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return text;
}

std::string Hex(HRESULT hr) {
  char text[16];
  // The cast is there because %X takes an unsigned value. "0x", eight digits and the terminator
  // need 11 of the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

const char* PhaseName(LONG phase) {
  switch (phase) {
    case kMofPhaseArguments:
      return "arguments";
    case kMofPhaseParsing:
      return "parsing";
    case kMofPhaseStoring:
      return "storing";
    default:
      // Callers print the number next to this name, so an unlisted phase can still be told apart.
      return "none";
  }
}

}  // namespace

int RunMofcomp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               MofTarget& target) {
  MofCompileOptions options;
  std::string file;
  // Arguments are taken from left to right and the first help option or error ends the run. Of two
  // options that set the same field, the later one wins.
  for (const std::string& arg : args) {
    // Used for matching only; the namespace, the file name and the messages keep the case the user
    // typed.
    const std::string lower = Lower(arg);
    // No other argument with a leading slash is an option, since absolute paths such as /opt/a.mof
    // begin the same way.
    if (arg == "/?") {
      out << kUsage;
      return 0;
    }
    // A lone "-" is too short for an option and is taken as the file name.
    if (arg.size() > 1 && arg[0] == '-') {
      if (lower == "-check") {
        options.checkOnly = true;
      } else if (lower.rfind("-n:", 0) == 0 && arg.size() > 3) {
        // Drops the three characters of "-N:". With nothing after them the size test fails and the
        // argument ends up as an unknown option.
        options.defaultNamespace = arg.substr(3);
      } else if (lower == "-autorecover") {
        options.autorecover = true;
      } else if (lower == "-class:createonly") {
        options.classFlags = kPutCreateOnly;
      } else if (lower == "-class:updateonly") {
        options.classFlags = kPutUpdateOnly;
      } else if (lower == "-class:safeupdate") {
        options.classFlags = kPutUpdateSafeMode;
      } else if (lower == "-class:forceupdate") {
        options.classFlags = kPutUpdateForceMode;
      } else if (lower == "-instance:createonly") {
        options.instanceFlags = kPutCreateOnly;
      } else if (lower == "-instance:updateonly") {
        options.instanceFlags = kPutUpdateOnly;
      } else if (lower == "-?" || lower == "-h" || lower == "-help") {
        out << kUsage;
        return 0;
      } else {
        err << "mofcomp: unknown option " << arg << "\n" << kUsage;
        return 1;
      }
    } else if (file.empty()) {
      file = arg;
    } else {
      err << "mofcomp: only one file can be compiled at a time\n" << kUsage;
      return 1;
    }
  }
  if (file.empty()) {
    err << "mofcomp: no file given\n" << kUsage;
    return 1;
  }

  MofCompileReport report;
  const HRESULT hr = CompileMofFile(file, options, &target, report);
  const std::string shown = report.files.empty() ? file : report.files.front();
  // Any code other than kWbemNoError counts as a failure, not just negative ones.
  if (hr != kWbemNoError) {
    const MofStatus& s = report.status;
    err << (s.file.empty() ? shown : s.file);
    if (s.firstLine > 0) {
      err << "(" << s.firstLine;
      if (s.lastLine > s.firstLine) {
        err << "-" << s.lastLine;
      }
      err << ")";
    }
    err << ": error in phase " << s.phaseError << " (" << PhaseName(s.phaseError) << ")";
    if (s.objectNum > 0) {
      err << ", object " << s.objectNum;
    }
    err << ": " << s.message << " [" << Hex(s.hRes) << "]\n";
    // Tested before the plain count: objects are stored in this case too, and the other message
    // would not mention the list.
    if (!report.autorecoverPath.empty()) {
      // Everything was stored; only the list, written last, was refused.
      err << "mofcomp: " << report.stored.size()
          << " object(s) stay stored; the file was not added to the autorecover list\n";
    } else if (!report.stored.empty()) {
      err << "mofcomp: " << report.stored.size() << " object(s) were stored before the failure\n";
    }
    return 1;
  }
  if (options.checkOnly) {
    out << shown << ": syntax correct, " << report.classCount << " class(es) and "
        << report.instanceCount << " instance(s); nothing stored\n";
    return 0;
  }
  out << "Compiled " << shown << "\n";
  // Counted from the stored operations; deletions and qualifiers are listed but not counted. One
  // namespace, two classes and one instance give "2 class(es) and 2 instance(s)".
  int classes = 0;
  int instances = 0;
  for (const MofOperation& op : report.stored) {
    switch (op.kind) {
      case MofOperation::Kind::kCreateNamespace:
        // An instance of __NAMESPACE, counted as -check counts it.
        ++instances;
        out << "  namespace " << op.nameSpace << "\\" << op.name << "\n";
        break;
      case MofOperation::Kind::kPutClass:
        ++classes;
        out << "  " << op.nameSpace << ": class " << op.classDef.name << "\n";
        break;
      case MofOperation::Kind::kPutInstance:
        ++instances;
        out << "  " << op.nameSpace << ": instance "
            << (op.relPath.empty() ? op.instance.className : op.relPath) << "\n";
        break;
      case MofOperation::Kind::kDeleteClass:
        out << "  " << op.nameSpace << ": deleted class " << op.name << "\n";
        break;
      case MofOperation::Kind::kPutQualifier:
        out << "  " << op.nameSpace << ": qualifier " << op.name << "\n";
        break;
    }
  }
  if (!report.autorecoverPath.empty()) {
    out << "  autorecover list: " << report.autorecoverPath << "\n";
  }
  out << "Done: " << classes << " class(es) and " << instances << " instance(s) stored\n";
  return 0;
}

}  // namespace platform::wmi::lang
