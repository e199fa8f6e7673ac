// MOF compilation: the three phases, the status of a failure and the autorecover list.
#include <utility>

#include "dry_run_target.h"
#include "mof_builder.h"
#include "mof_parser.h"
#include "platform/registry.h"
#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang {

namespace {

// Runs a whole MOF compile, from a file or from a buffer: the parser reads the text, the builder
// turns its declarations into operations against the target, and these are then stored one after
// another. CompileMofFile and CompileMofBuffer reset the report and hand their parser to Compile,
// which settles the options and calls BuildAndStore, with a dry-run target when just a check is
// wanted. A step that fails writes its details into the report's status and gives kWbemFalse. The
// autorecover list in the registry is touched last, after a complete store.
constexpr std::string_view kCimomKey = "SOFTWARE\\Microsoft\\WBEM\\CIMOM";
constexpr std::string_view kAutorecoverValue = "Autorecover MOFs";

// Adds `path` to the REG_MULTI_SZ list unless it is there already; a value of another type is
// left alone and reported, so that nothing in it is lost.
LONG AddToAutorecoverList(const std::string& path) {
  namespace reg = platform::registry;
  reg::Key root;
  LONG rc = reg::Key::OpenRoot(reg::Root::LocalMachine, root);
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  reg::Key key;
  rc = root.Create(kCimomKey, KEY_ALL_ACCESS, key);
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  std::vector<std::string> entries;
  reg::Value value;
  rc = key.QueryValue(kAutorecoverValue, value);
  if (rc == ERROR_SUCCESS) {
    if (value.type != REG_MULTI_SZ) {
      return ERROR_INVALID_DATA;
    }
    std::string current;
    // The strings lie back to back, each closed by a zero byte, and one more zero closes the list:
    // "a" and "bc" are held as 61 00 62 63 00 00. A zero met while `current` is empty is therefore
    // the end of the list.
    for (BYTE b : value.data) {
      if (b != 0) {
        current.push_back(static_cast<char>(b));
        continue;
      }
      if (current.empty()) {
        break;
      }
      entries.push_back(std::move(current));
      current.clear();
    }
    // Data that stops without its closing zeros still yields its last string.
    if (!current.empty()) {
      entries.push_back(std::move(current));
    }
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    // A missing value counts as an empty list. After another read error nothing is written, so the
    // entries already there are kept.
    return rc;
  }
  for (const std::string& entry : entries) {
    // Paths are compared as exact text, so two spellings of one file are two entries.
    if (entry == path) {
      return ERROR_SUCCESS;
    }
  }
  entries.push_back(path);
  std::vector<BYTE> data;
  for (const std::string& entry : entries) {
    data.insert(data.end(), entry.begin(), entry.end());
    data.push_back(0);
  }
  data.push_back(0);
  return key.SetValue(kAutorecoverValue, REG_MULTI_SZ, data);
}

// The compile returns kWbemFalse whatever went wrong, so the HRESULT of the actual error reaches
// the caller through status.hRes.
void SetStatus(MofCompileReport& report, const detail::MofFailure& failure) {
  report.status.phaseError = failure.phase;
  report.status.hRes = failure.hr;
  report.status.objectNum = failure.objectNum;
  report.status.firstLine = failure.firstLine;
  report.status.lastLine = failure.lastLine;
  report.status.file = failure.file;
  report.status.message = failure.message;
}

HRESULT Apply(MofTarget& target, const MofOperation& op) {
  switch (op.kind) {
    case MofOperation::Kind::kCreateNamespace:
      return target.CreateNamespace(op.nameSpace, op.name);
    case MofOperation::Kind::kPutClass:
      return target.PutClass(op.nameSpace, op.classDef, op.flags);
    case MofOperation::Kind::kPutInstance:
      return target.PutInstance(op.nameSpace, op.instance, op.flags);
    case MofOperation::Kind::kDeleteClass:
      return target.DeleteClass(op.nameSpace, op.name);
    case MofOperation::Kind::kPutQualifier:
      // A later declaration of the same name replaces the one the namespace holds.
      return target.PutInstance(op.nameSpace, op.instance, kPutCreateOrUpdate);
  }
  return kWbemFailed;
}

// Builds the declarations against `target` and stores them there in file order; what was
// stored goes to `stored`.
HRESULT BuildAndStore(detail::MofParser& parser, MofTarget& target,
                      std::vector<MofOperation>& stored, MofCompileReport& report) {
  std::vector<MofOperation> ops;
  detail::MofFailure failure;
  detail::MofBuilder builder(target);
  if (!builder.Build(parser.decls(), ops, failure)) {
    SetStatus(report, failure);
    return kWbemFalse;
  }
  // The whole list is built before the first store, so a build error stores nothing. A storing
  // error ends the loop without undoing earlier operations: if the third of five fails, the first
  // two stay in the target and are listed in `stored`.
  for (MofOperation& op : ops) {
    const HRESULT hr = Apply(target, op);
    if (FAILED(hr)) {
      // Deleting a class that is not there is an error just when the operation insists on it;
      // otherwise it is passed over and not listed as stored.
      if (op.kind == MofOperation::Kind::kDeleteClass && !op.mustExist && hr == kWbemNotFound) {
        continue;
      }
      failure.phase = kMofPhaseStoring;
      failure.hr = hr;
      failure.objectNum = op.objectNum;
      failure.firstLine = op.firstLine;
      failure.lastLine = op.lastLine;
      failure.file = op.file;
      failure.message = "storing " + DescribeOperation(op) + " in " + op.nameSpace + " failed";
      SetStatus(report, failure);
      return kWbemFalse;
    }
    // The failure branch above still reads the operation, so it is moved from no earlier than
    // here.
    stored.push_back(std::move(op));
  }
  return kWbemNoError;
}

HRESULT Compile(detail::MofParser& parser, bool parsed, bool from_file,
                const MofCompileOptions& options, MofTarget* target, MofCompileReport& report) {
  // These are copied before the parse result is looked at, so a failed parse still reports the
  // files and objects it got through.
  report.files = parser.files();
  report.classCount = parser.classCount();
  report.instanceCount = parser.instanceCount();
  report.autorecover = parser.autorecover() || (options.autorecover && from_file);
  if (!parsed) {
    SetStatus(report, parser.failure());
    return kWbemFalse;
  }
  if (report.autorecover && !from_file && !options.checkOnly) {
    detail::MofFailure failure;
    failure.phase = kMofPhaseParsing;
    failure.hr = kMofInvalidPragma;
    failure.file = report.files.empty() ? std::string() : report.files.front();
    failure.message = "#pragma autorecover needs a MOF file";
    SetStatus(report, failure);
    return kWbemFalse;
  }
  if (options.checkOnly && target == nullptr) {
    return kWbemNoError;  // the text alone
  }
  if (target == nullptr) {
    detail::MofFailure failure;
    failure.phase = kMofPhaseArguments;
    failure.hr = kWbemInvalidParameter;
    failure.message = "nothing to store into";
    SetStatus(report, failure);
    return kWbemFalse;
  }
  if (options.checkOnly) {
    // Both phases against what the target holds, and nothing stored or registered.
    detail::DryRunMofTarget dry_run(*target);
    // `checked` is dropped, which leaves report.stored empty after a check.
    std::vector<MofOperation> checked;
    return BuildAndStore(parser, dry_run, checked, report);
  }
  if (const HRESULT hr = BuildAndStore(parser, *target, report.stored, report);
      hr != kWbemNoError) {
    return hr;
  }
  if (report.autorecover && options.registerAutorecover) {
    // A parsed file is the first name the parser records, ahead of its includes, so front() exists
    // and is the file to compile again.
    report.autorecoverPath = report.files.front();
    const LONG rc = AddToAutorecoverList(report.autorecoverPath);
    if (rc != ERROR_SUCCESS) {
      detail::MofFailure failure;
      failure.phase = kMofPhaseStoring;
      // Registry calls give Win32 codes while the status holds an HRESULT: access denied, 5,
      // becomes 0x80070005. The objects stored before this point remain in the target.
      failure.hr = HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
      failure.file = report.autorecoverPath;
      failure.message = "the file could not be added to the autorecover list";
      SetStatus(report, failure);
      return kWbemFalse;
    }
  }
  return kWbemNoError;
}

}  // namespace

std::string DescribeOperation(const MofOperation& op) {
  switch (op.kind) {
    case MofOperation::Kind::kCreateNamespace:
      return "namespace " + op.nameSpace + "\\" + op.name;
    case MofOperation::Kind::kPutClass:
      return "class " + op.classDef.name;
    case MofOperation::Kind::kPutInstance:
      return "instance " + (op.relPath.empty() ? op.instance.className : op.relPath);
    case MofOperation::Kind::kDeleteClass:
      return "deletion of class " + op.name;
    case MofOperation::Kind::kPutQualifier:
      return "qualifier " + op.name;
  }
  return {};
}

std::vector<Instance> MofTarget::QualifierDeclarations(std::string_view) {
  return {};
}

// Answers that nothing uses the class. Both pointers are written without a check, so callers must
// pass real ones.
void MofTarget::ClassInUse(std::string_view, std::string_view,
                           std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                           bool* instances) {
  subclasses->clear();
  *instances = false;
}

HRESULT CompileMofFile(const std::filesystem::path& file, const MofCompileOptions& options,
                       MofTarget* target, MofCompileReport& report) {
  report = MofCompileReport{};
  detail::MofParser parser(options);
  const bool parsed = parser.ParseFile(file);
  return Compile(parser, parsed, true, options, target, report);
}

HRESULT CompileMofBuffer(std::string_view bytes, std::string_view name,
                         const MofCompileOptions& options, MofTarget* target,
                         MofCompileReport& report) {
  report = MofCompileReport{};
  detail::MofParser parser(options);
  const bool parsed = parser.ParseBuffer(bytes, std::string(name));
  return Compile(parser, parsed, false, options, target, report);
}

}  // namespace platform::wmi::lang
