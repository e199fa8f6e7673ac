// wmid's request frames as a client sends them, answered by the service over a repository of
// the target's own (root\QEVV1 compiled in), and the answer read back as the client library
// reads it. The first byte is the operation (low bits) and whether the caller is privileged
// (high bit); the rest is the frame's payload. A request that may change the repository is
// answered by a fresh copy of it, so that every input meets the same repository.
//
// With WENDREL_FUZZ_SEED_DIR set, the requests that build the repository, and a read of each
// kind, are written there as seed inputs.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/wmi/codec.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/repository.h"
#include "service.h"

namespace {

namespace wmi = platform::wmi;
namespace protocol = platform::wmi::protocol;
using protocol::Op;

constexpr uint8_t kPrivileged = 0x80;

// Keeps every frame of an answer.
class Frames : public wmi::ReplySink {
 public:
  bool Send(std::vector<std::uint8_t>& payload) override {
    frames.push_back(payload);
    return true;
  }
  std::vector<std::vector<std::uint8_t>> frames;
};

// Runs stored as a test program stores them, beside the schema.
constexpr std::string_view kRuns = R"(#pragma namespace("\\\\.\\root\\QEVV1")
instance of CKwo_SingleTest { ID = 1; TestName = "Dravik"; MaxProgress = 100; State = 2; };
instance of CKwo_SingleTestResult { ID = 1; TestName = "Dravik"; TestResult = 1; };
instance of CKWO_ManagedSingleTestResult {
  Antecedent = "CKwo_SingleTest.ID=1"; Dependent = "CKwo_SingleTestResult.ID=1"; };
)";

bool ChangesRepository(Op op) {
  return op == Op::kPutClass || op == Op::kDeleteClass || op == Op::kPutInstance ||
         op == Op::kDeleteInstance || op == Op::kExecMethod;
}

bool IsList(Op op) {
  return op == Op::kEnumClasses || op == Op::kEnumInstances || op == Op::kExecQuery;
}

wmi::Writer Head(const std::string& ns) {
  wmi::Writer w;
  protocol::RequestHead head;
  head.nameSpace = ns;
  head.context.push_back({"__ProviderArchitecture", wmi::Value::Signed(32)});
  protocol::WriteHead(w, head);
  return w;
}

void WriteSeed(const char* dir, const std::string& name, Op op, bool privileged,
               const wmi::Writer& w) {
  std::string bytes(1,
                    static_cast<char>(static_cast<uint8_t>(op) | (privileged ? kPrivileged : 0)));
  bytes.append(w.bytes().begin(), w.bytes().end());
  wendrel::fuzz::WriteFile(std::filesystem::path(dir) / name, bytes);
}

// The answer read as the client library reads it.
void ReadAnswer(Op op, const Frames& answer) {
  protocol::ListFrameReader list;
  std::vector<protocol::WireObject> objects;
  for (const auto& frame : answer.frames) {
    wmi::Reader r(frame);
    std::int32_t hr = 0;
    if (!r.I32(&hr) || hr < 0)
      return;
    if (IsList(op)) {
      bool complete = false;
      if (!list.Read(r, &objects, &complete))
        std::abort();  // the service wrote a list its clients cannot read
    } else if (op == Op::kGetObject) {
      protocol::WireObject object;
      if (!protocol::ReadObject(r, &object))
        std::abort();
    }
  }
}

class Machine {
 public:
  Machine() {
    pristine_ = wendrel::fuzz::MachineRoot() / "pristine.db";
    work_ = wendrel::fuzz::MachineRoot() / "work.db";
    Build();
    shared_ = Open(pristine_);
  }

  // The copy is made anew for each change; a signal that cuts it short is no finding.
  void CopyPristine() {
    for (;;) {
      std::error_code error;
      std::filesystem::copy_file(pristine_, work_,
                                 std::filesystem::copy_options::overwrite_existing, error);
      if (!error)
        return;
      if (error != std::errc::interrupted)
        throw std::filesystem::filesystem_error("cannot copy the repository", pristine_, work_,
                                                error);
    }
  }

  void Answer(Op op, bool privileged, std::span<const std::uint8_t> payload) {
    wmi::Caller caller;
    caller.uid = ::geteuid();
    caller.gid = ::getegid();
    caller.pid = ::getpid();
    caller.privileged = privileged;
    caller.trusted = privileged;
    Frames answer;
    if (ChangesRepository(op)) {
      CopyPristine();
      auto repository = Open(work_);
      wmi::Service(*repository, providers_).Handle(op, payload, caller, answer);
    } else {
      wmi::Service(*shared_, providers_).Handle(op, payload, caller, answer);
    }
    if (answer.frames.empty())
      std::abort();  // every request is answered
    ReadAnswer(op, answer);
  }

 private:
  static std::unique_ptr<wmi::Repository> Open(const std::filesystem::path& file) {
    HRESULT hr = 0;
    auto repository = wmi::Repository::Open(file, &hr);
    if (!repository)
      std::abort();
    return repository;
  }

  // The repository every input meets: root\QEVV1 as the installation compiles it, stored
  // through the service's own requests.
  void Build() {
    namespace lang = wmi::lang;
    const char* seeds = std::getenv("WENDREL_FUZZ_SEED_DIR");
    lang::MemoryMofTarget target;
    lang::MofCompileReport schema;
    lang::MofCompileReport runs;
    lang::MofCompileOptions options;
    options.registerAutorecover = false;
    if (lang::CompileMofFile(WENDREL_QEVV1_MOF, options, &target, schema) != 0 ||
        lang::CompileMofBuffer(kRuns, "runs.mof", options, &target, runs) != 0) {
      std::abort();
    }
    std::vector<lang::MofOperation> steps = schema.stored;
    steps.insert(steps.end(), runs.stored.begin(), runs.stored.end());
    auto repository = Open(pristine_);
    wmi::Caller root;
    root.privileged = root.trusted = true;
    int n = 0;
    for (const lang::MofOperation& step : steps) {
      const std::string ns = step.nameSpace;
      Op op;
      wmi::Writer w = Head(ns);
      if (step.kind == lang::MofOperation::Kind::kCreateNamespace) {
        auto name = wmi::NamespaceName::Parse(ns);
        if (!name || FAILED(repository->CreateNamespace(name->Child(step.name))))
          std::abort();
        continue;
      } else if (step.kind == lang::MofOperation::Kind::kPutClass) {
        op = Op::kPutClass;
        w.Class(step.classDef);
      } else if (step.kind == lang::MofOperation::Kind::kPutInstance) {
        op = Op::kPutInstance;
        w.Inst(step.instance);
      } else {
        continue;
      }
      Frames answer;
      wmi::Service(*repository, providers_).Handle(op, w.bytes(), root, answer);
      if (seeds != nullptr)
        WriteSeed(seeds, "build_" + std::to_string(++n), op, true, w);
    }
    if (seeds != nullptr)
      WriteReads(seeds);
  }

  static void WriteReads(const char* dir) {
    const std::string ns = "root\\QEVV1";
    const std::string cls = "CKwo_SingleTest";
    auto str = [&](Op op, const std::string& name, std::vector<std::string> texts,
                   bool privileged = false) {
      wmi::Writer w = Head(ns);
      for (const auto& text : texts)
        w.Str(text);
      WriteSeed(dir, name, op, privileged, w);
    };
    str(Op::kConnect, "connect", {});
    str(Op::kGetObject, "get_class", {cls});
    str(Op::kGetObject, "get_instance", {cls + ".ID=1"});
    str(Op::kEnumClasses, "enum_classes", {""});
    str(Op::kEnumInstances, "enum_instances", {cls});
    str(Op::kExecQuery, "query_select", {"WQL", "SELECT * FROM " + cls + " WHERE ID > 0"});
    str(Op::kExecQuery, "query_meta",
        {"WQL", "SELECT * FROM meta_class WHERE __this ISA \"" + cls + "\""});
    str(Op::kExecQuery, "query_associators",
        {"WQL", "ASSOCIATORS OF {" + cls + ".ID=1} WHERE ResultClass = " + cls});
    str(Op::kDeleteClass, "delete_class", {cls}, true);
    str(Op::kDeleteInstance, "delete_instance", {cls + ".ID=1"}, true);
    wmi::Writer method = Head(ns);
    method.Str(cls);
    method.Str("Start");
    method.U8(0);
    WriteSeed(dir, "exec_method", Op::kExecMethod, true, method);
  }

  std::filesystem::path pristine_;
  std::filesystem::path work_;
  wmi::ProviderSeam providers_;
  std::unique_ptr<wmi::Repository> shared_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine machine;
  wendrel::fuzz::Input input(data, size);
  const uint8_t selector = input.Byte();
  const Op op = static_cast<Op>((selector & 0x0F) % 11);
  machine.Answer(op, (selector & kPrivileged) != 0, input.Rest());
  return 0;
}
