// The request handlers of wmid.
#include "service.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "lang_bridge.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/query.h"
#include "platform/wmi/lang/wql.h"
#include "platform/wmi/status.h"

namespace platform::wmi {

using protocol::WireObject;

// The five default bodies leave their out parameters untouched and report that there is no
// provider. The handlers below pass that code back unchanged, so a request on a dynamic class that
// reaches one of these bodies ends with WBEM_E_PROVIDER_NOT_FOUND at the client.
HRESULT ProviderSeam::GetObject(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                const protocol::Context&, const Caller&, Instance*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::EnumInstances(const NamespaceName&, const ClassDef&, const protocol::Context&,
                                    const Caller&, std::vector<Instance>*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::PutInstance(const NamespaceName&, const ClassDef&, const Instance&,
                                  const protocol::Context&, const Caller&) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::DeleteInstance(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                     const protocol::Context&, const Caller&) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::ExecMethod(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                 const MethodDef&, const Instance*, const protocol::Context&,
                                 const Caller&, Instance*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}

// Lets untrusted readers through one at a time in the order they came, by ticket. A trusted caller
// gets a null turns_ and neither waits nor holds anyone up. A thread that already holds an
// untrusted turn must not ask for a second on the same ReadTurns: it would wait for itself for
// good.
ReadTurns::Turn::Turn(ReadTurns& turns, bool trusted) : turns_(trusted ? nullptr : &turns) {
  if (turns_ == nullptr)
    return;
  std::unique_lock<std::mutex> lock(turns_->mutex_);
  // The ticket is drawn under the mutex, so no two turns share a number. With issued_ at 5 and
  // serving_ at 3, this turn takes 5 and waits until the holders of 3 and 4 are done.
  const std::uint64_t mine = turns_->issued_++;
  turns_->next_.wait(lock, [&] { return turns_->serving_ == mine; });
}

// Passes the turn to the next ticket. Each turn raises serving_ once, and without that every later
// untrusted reader would wait forever.
ReadTurns::Turn::~Turn() {
  if (turns_ == nullptr)
    return;
  std::lock_guard<std::mutex> guard(turns_->mutex_);
  ++turns_->serving_;
  // All waiters share one condition variable but each waits for its own number. Waking just one
  // could pick a thread whose number is not up, which would go back to sleep while the right one
  // is never told.
  turns_->next_.notify_all();
}

namespace {

bool IsNamespaceClass(std::string_view name) {
  return NameEquals(name, "__NAMESPACE");
}

// The values of `inst` coerced to its class: unknown properties and values that do not fit
// are refused.
HRESULT CoerceInstance(const ClassDef& cls, const Instance& inst, Instance* out) {
  // The class name, and below it each property name, is stored as the class spells it and not as
  // the caller did. A failure on the way leaves `out` partly filled, so callers use it only after
  // a success.
  out->className = cls.name;
  out->values.clear();
  out->qualifiers = inst.qualifiers;
  for (const PropertyValue& v : inst.values) {
    const PropertyDef* p = cls.FindProperty(v.name);
    if (p == nullptr)
      return WBEM_E_INVALID_PROPERTY;
    auto coerced = CoerceValue(v.value, p->type);
    if (!coerced)
      return WBEM_E_TYPE_MISMATCH;
    out->values.push_back({p->name, std::move(*coerced)});
  }
  return WBEM_S_NO_ERROR;
}

// The namespace an object path names, else the request's own; a named one must exist.
HRESULT PathNamespace(Repository& repository, const NamespaceName& current, const ObjectPath& path,
                      NamespaceName* out) {
  *out = current;
  // `current` needs no check here: the handlers pass the request's namespace, which Handle has
  // already looked up.
  if (path.nameSpace.empty())
    return WBEM_S_NO_ERROR;
  std::optional<NamespaceName> named = NamespaceName::Parse(path.nameSpace);
  if (!named)
    return WBEM_E_INVALID_NAMESPACE;
  *out = *named;
  return repository.CheckNamespace(*out);
}

// A path that names a class, and the namespace it is in: the one it names, else `current`.
HRESULT ClassPathIn(Repository& repository, const NamespaceName& current, std::string_view text,
                    ObjectPath* path, NamespaceName* ns) {
  std::optional<ObjectPath> parsed = lang_bridge::ParsePath(text);
  if (!parsed)
    return WBEM_E_INVALID_OBJECT_PATH;
  // The namespace is judged before the class name, so a path with both a bad namespace and no
  // class reports the namespace. `path` is set only on success, while `ns` may have been written
  // by a call that fails.
  if (HRESULT hr = PathNamespace(repository, current, *parsed, ns); FAILED(hr))
    return hr;
  if (parsed->className.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  *path = std::move(*parsed);
  return WBEM_S_NO_ERROR;
}

// A class the caller named and that is not there is an invalid class, not a missing object.
HRESULT ClassLookupError(HRESULT hr) {
  // Other failures pass through as they are. GetObject does not use this mapping, so a class path
  // that finds nothing there still answers with what the repository returned.
  return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
}

// An instance belongs to whoever made it; root and wmid's own user may write every one.
InstanceWriter WriterOf(const Caller& caller) {
  return {caller.uid, caller.trusted};
}

// The same for a write that stores: any other user keeps no more than the machine's bound and
// leaves the room kept for root.
InstanceWriter StoringWriterOf(const Caller& caller) {
  // The two bounds are set for untrusted callers only. Stored looks at them again after a refusal,
  // to decide whether it is worth a log line and how to word it, so the same writer must go to the
  // repository and to Stored.
  InstanceWriter writer = WriterOf(caller);
  if (!caller.trusted) {
    const platform::registry::UserStoreBounds bounds = platform::registry::ReadUserStoreBounds();
    writer.keepLimit = bounds.repositoryBytes;
    writer.leaveFree = bounds.rootReserveBytes;
  }
  return writer;
}

// Namespaces are handed out as instances made on the spot, with Name as their one value. Both the
// single lookup and the enumeration build them here, so the two look the same to a client.
std::shared_ptr<const Instance> NamespaceInstance(const std::string& name) {
  auto inst = std::make_shared<Instance>();
  inst->className = "__NAMESPACE";
  inst->Set("Name", Value::String(name));
  return inst;
}

}  // namespace

// What one call's handlers share. The pointers are borrowed from Handle and its caller, so nothing
// may keep a Request after Handle returns. `args` is a cursor over the payload: each handler has
// to read its arguments in the order the client wrote them.
struct Service::Request {
  protocol::RequestHead head;
  NamespaceName ns;
  const Caller* caller = nullptr;
  Reader* args = nullptr;
  MemoryBudget* budget = nullptr;

  // What the call's own lists of `count` objects hold, taken from the budget.
  bool Hold(std::size_t count, std::size_t each) {
    // Without a budget nothing is bounded. With one, 1000 entries of 16 bytes ask for 16000 bytes,
    // and a false result means the caller must give up with WBEM_E_OUT_OF_MEMORY before it builds
    // the list.
    return budget == nullptr || budget->Take(count * each);
  }
};

namespace {

// These operations send their reply as a run of frames while they work. The others fill one buffer
// that Handle sends at the end, so a new operation that streams has to be named here and in the
// branch in Handle.
bool IsListOp(protocol::Op op) {
  return op == protocol::Op::kEnumClasses || op == protocol::Op::kEnumInstances ||
         op == protocol::Op::kExecQuery;
}

// Objects the writer could not pass on: the peer is gone, and the call ends.
constexpr HRESULT kListBroken = WBEM_E_CALL_CANCELLED;

}  // namespace

// Decodes the head, resolves the namespace, then runs one handler. The handler finds the rest of
// its arguments in the same reader, right after the head. Apart from a list that finished or was
// cut off by the peer, every path ends in the single send at the bottom.
void Service::Handle(protocol::Op op, std::span<const std::uint8_t> payload, const Caller& caller,
                     ReplySink& sink, MemoryBudget* budget) {
  Reader r(payload);
  Request rq;
  rq.caller = &caller;
  rq.args = &r;
  rq.budget = budget;
  Writer out;
  // Handlers append their results behind this value, so it has to be written first. It is fixed up
  // once the outcome is known.
  out.I32(WBEM_S_NO_ERROR);  // the HRESULT's place, written over below
  HRESULT hr;
  if (!protocol::ReadHead(r, &rq.head)) {
    hr = WBEM_E_INVALID_PARAMETER;
  } else if (auto ns = NamespaceName::Parse(rq.head.nameSpace); !ns) {
    hr = WBEM_E_INVALID_NAMESPACE;
  } else {
    rq.ns = *ns;
    // The namespace is checked ahead of every operation, so handlers may take rq.ns as existing at
    // this point and need to check only a namespace that a path names.
    hr = repository_.CheckNamespace(rq.ns);
    if (SUCCEEDED(hr) && IsListOp(op)) {
      // A false from the sink travels back through the list writer's Add, which is how a handler
      // learns that the peer no longer takes frames.
      protocol::ListFrameWriter list(
          [&sink](std::vector<std::uint8_t>& frame) { return sink.Send(frame); });
      if (op == protocol::Op::kEnumClasses) {
        hr = EnumClasses(rq, list);
      } else if (op == protocol::Op::kEnumInstances) {
        hr = EnumInstances(rq, list);
      } else {
        hr = ExecQuery(rq, list);
      }
      // Finish is for a complete list only. After a failure it is left out, and the frame with the
      // error takes its place as the last one.
      if (SUCCEEDED(hr))
        list.Finish();
      if (SUCCEEDED(hr) || hr == kListBroken)
        return;
      // A failure, before the first frame or after some: a frame with the HRESULT alone.
    } else if (SUCCEEDED(hr)) {
      switch (op) {
        case protocol::Op::kConnect:
          // Reading the head and finding the namespace was the whole test for a connect, so
          // nothing is left to do.
          hr = WBEM_S_NO_ERROR;
          break;
        case protocol::Op::kGetObject:
          hr = GetObject(rq, out);
          break;
        case protocol::Op::kPutClass:
          hr = PutClass(rq, out);
          break;
        case protocol::Op::kDeleteClass:
          hr = DeleteClass(rq, out);
          break;
        case protocol::Op::kPutInstance:
          hr = PutInstance(rq, out);
          break;
        case protocol::Op::kDeleteInstance:
          hr = DeleteInstance(rq, out);
          break;
        case protocol::Op::kExecMethod:
          hr = ExecMethod(rq, out);
          break;
        default:
          hr = WBEM_E_NOT_SUPPORTED;
          break;
      }
    }
  }
  Writer head;
  head.I32(hr);
  // A handler may have written part of its result before it failed. Cutting the buffer back to the
  // size of the HRESULT keeps that part from the client: 300 bytes of half a reply shrink to the
  // code alone.
  if (FAILED(hr))
    out.bytes().resize(head.bytes().size());
  std::copy(head.bytes().begin(), head.bytes().end(), out.bytes().begin());
  sink.Send(out.bytes());
}

HRESULT Service::ClassOf(const NamespaceName& ns, std::string_view name,
                         std::shared_ptr<const ClassDef>* out) {
  return repository_.GetClass(ns, name, out);
}

// Finds one instance by path in one of three places: among the child namespaces, at the provider
// of a dynamic class, or in the repository. GetObject and the query source both come through here,
// so a query sees the same object as a direct get.
HRESULT Service::FindInstance(Request& rq, const NamespaceName& ns, const ObjectPath& path,
                              WireObject* out) {
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, path.className, &cls);
  if (FAILED(hr))
    return hr;
  if (IsNamespaceClass(cls->name)) {
    std::string key = PathKeyText(*cls, path);
    // The test for an empty key comes first on purpose: it returns before keys[0] is read when the
    // path gave no usable key.
    if (key.empty() || path.keys[0].value.kind() != Value::Kind::kString) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    const std::string& name = path.keys[0].value.AsString();
    auto child = NamespaceName::Parse(ns.text + "\\" + name);
    if (!child || FAILED(repository_.CheckNamespace(*child)))
      return WBEM_E_NOT_FOUND;
    std::vector<std::string> names;
    repository_.ChildNamespaces(ns, &names);
    // The reply carries the child's name as the repository lists it. A path with Name="CIMV2" that
    // finds a child listed as "cimv2" answers "cimv2", and the caller's spelling is used only if
    // the list has no match.
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const std::string& n) { return NameEquals(n, name); });
    out->classDef = cls;
    out->instance = NamespaceInstance(it != names.end() ? *it : name);
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsDynamic()) {
    Instance inst;
    hr = providers_.GetObject(ns, *cls, path, rq.head.context, *rq.caller, &inst);
    if (FAILED(hr))
      return hr;
    out->classDef = cls;
    out->instance = std::make_shared<Instance>(std::move(inst));
    return WBEM_S_NO_ERROR;
  }
  std::string key = PathKeyText(*cls, path);
  if (key.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  auto inst = std::make_shared<Instance>();
  {
    // The turn covers the repository read alone. The block ends it before the class lookup below,
    // so the next untrusted reader does not wait for that as well.
    ReadTurns::Turn turn(reads_, rq.caller->trusted);
    hr = repository_.GetInstance(ns, cls->name, key, inst.get());
  }
  if (FAILED(hr))
    return hr;
  // The stored instance may be of another class than the path names. The definition is then
  // fetched again by the instance's own class, since the two are written to the reply together and
  // have to match.
  if (!NameEquals(inst->className, cls->name)) {
    hr = ClassOf(ns, inst->className, &cls);
    if (FAILED(hr))
      return hr;
  }
  out->classDef = cls;
  out->instance = std::move(inst);
  return WBEM_S_NO_ERROR;
}

// Answers a class path with the definition alone, leaving the instance null, and an instance path
// with definition and instance. The path may name another namespace than the request, and the
// lookup then runs there.
HRESULT Service::GetObject(Request& rq, Writer& out) {
  std::string text;
  if (!rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  WireObject object;
  if (text.empty()) {
    // An empty path gives an empty class, the start of a new class definition.
    object.classDef = std::make_shared<ClassDef>();
    protocol::WriteObject(out, object);
    return WBEM_S_NO_ERROR;
  }
  ObjectPath path;
  NamespaceName ns;
  if (HRESULT hr = ClassPathIn(repository_, rq.ns, text, &path, &ns); FAILED(hr))
    return hr;
  HRESULT hr;
  if (path.IsClassPath()) {
    hr = ClassOf(ns, path.className, &object.classDef);
  } else {
    hr = FindInstance(rq, ns, path, &object);
  }
  if (FAILED(hr))
    return hr;
  protocol::WriteObject(out, object);
  return WBEM_S_NO_ERROR;
}

// Privilege is tested before the class is decoded, so a caller without it gets
// WBEM_E_ACCESS_DENIED even for a malformed argument. The instance writes and both deletes keep
// the same order.
HRESULT Service::PutClass(Request& rq, Writer&) {
  ClassDef declared;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  if (!rq.args->Class(&declared))
    return WBEM_E_INVALID_PARAMETER;
  const InstanceWriter writer = StoringWriterOf(*rq.caller);
  // Only the four listed flags reach the repository; other bits the client set are dropped. The
  // result goes through Stored, which returns it unchanged and may add a log line.
  return Stored(rq, writer,
                repository_.PutClass(
                    rq.ns, declared,
                    rq.head.flags & (WBEM_FLAG_CREATE_ONLY | WBEM_FLAG_UPDATE_ONLY |
                                     WBEM_FLAG_UPDATE_SAFE_MODE | WBEM_FLAG_UPDATE_FORCE_MODE),
                    nullptr, writer));
}

// Takes the same mutex as Tell, so the function is never swapped while a line is being written
// with it.
void Service::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> guard(told_mutex_);
  log_ = std::move(log);
}

// The line comes as a function so that its text is built only when it will be logged. The mutex
// stays held while `line` and the log function run, so neither may call Tell or SetLog on this
// service.
void Service::Tell(uid_t uid, HRESULT hr, const std::function<std::string()>& line) {
  std::lock_guard<std::mutex> guard(told_mutex_);
  // Once a minute for each user and kind: a client that tries again and again fills no log.
  const auto now = std::chrono::steady_clock::now();
  // The first refusal of a kind makes the entry and is logged. After a line at 0 seconds, one at
  // 30 is dropped and one at 61 is logged. A dropped one does not move the time, so steady retries
  // still show up about once a minute.
  auto [it, first] = told_.try_emplace({uid, hr}, now);
  if (!first && now - it->second < std::chrono::minutes(1))
    return;
  it->second = now;
  if (log_)
    log_(line());
}

// Sits between a storing write and its caller: it hands back the same HRESULT and logs only
// refusals for lack of room. A quota refusal is logged only if the writer carried a limit, as the
// text quotes that limit.
HRESULT Service::Stored(Request& rq, const InstanceWriter& writer, HRESULT hr) {
  if (hr != WBEM_E_OUT_OF_DISK_SPACE && !(hr == WBEM_E_QUOTA_VIOLATION && writer.keepLimit > 0))
    return hr;
  Tell(writer.uid, hr, [&] {
    const std::string who = "a write of uid " + std::to_string(writer.uid) + " in " + rq.ns.text;
    if (hr == WBEM_E_QUOTA_VIOLATION) {
      // The amount is there for the reader of the log. If it cannot be read the line says 0 KiB,
      // and the refusal itself stands.
      std::uint64_t kept = 0;
      if (FAILED(repository_.KeptBy(writer.uid, &kept)))
        kept = 0;
      // The shift by 10 turns bytes into whole KiB, rounding down: 5242880 bytes are shown as 5120
      // KiB.
      return who + " was refused with WBEM_E_QUOTA_VIOLATION: the user keeps " +
             std::to_string(kept >> 10) + " KiB in the repository, and may keep " +
             std::to_string(writer.keepLimit >> 10) + " KiB";
    }
    // The wording follows the writer, not a new look at the disk: one that carries a reserve gets
    // this text, any other the plain one below. The shift by 20 gives MiB, so 67108864 bytes read
    // as 64 MiB.
    if (writer.leaveFree > 0) {
      return who + " was refused with WBEM_E_OUT_OF_DISK_SPACE: it would leave less than " +
             std::to_string(writer.leaveFree >> 20) +
             " MiB free on the repository's disk, the room kept for root";
    }
    return who + " failed with WBEM_E_OUT_OF_DISK_SPACE: the repository's disk is full";
  });
  return hr;
}

HRESULT Service::DeleteClass(Request& rq, Writer&) {
  std::string name;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  if (!rq.args->Str(&name))
    return WBEM_E_INVALID_PARAMETER;
  // A delete passes the plain writer, without the storage bounds, as it adds nothing to what the
  // user keeps.
  return repository_.DeleteClass(rq.ns, name, WriterOf(*rq.caller));
}

HRESULT Service::EnumClasses(Request& rq, protocol::ListFrameWriter& out) {
  std::string superclass;
  if (!rq.args->Str(&superclass))
    return WBEM_E_INVALID_PARAMETER;
  // Deep is the default: the list stops at direct subclasses only when the client sets
  // WBEM_FLAG_SHALLOW.
  bool deep = (rq.head.flags & WBEM_FLAG_SHALLOW) == 0;
  // Each class goes into the reply as it is resolved, and is let go after it.
  HRESULT hr = repository_.EachClass(
      rq.ns, superclass, deep, true,
      [&out](const std::shared_ptr<const ClassDef>& cls) { return out.Add(cls, nullptr); },
      rq.budget);
  return hr == WBEM_E_CALL_CANCELLED ? kListBroken : hr;
}

// Stores an instance in the repository, hands it to the provider of a dynamic class, or creates a
// namespace if the class is __NAMESPACE. Whichever way it goes, a success answers with the
// relative path of the object, built from the class's own spelling.
HRESULT Service::PutInstance(Request& rq, Writer& out) {
  Instance given;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  if (!rq.args->Inst(&given))
    return WBEM_E_INVALID_PARAMETER;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(rq.ns, given.className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  Instance inst;
  hr = CoerceInstance(*cls, given, &inst);
  if (FAILED(hr))
    return hr;
  ObjectPath path;
  path.className = cls->name;
  if (IsNamespaceClass(cls->name)) {
    // The new namespace's name is the one value needed; a missing or non-string Name is refused
    // before anything is created.
    const Value* name = inst.Find("Name");
    if (name == nullptr || name->kind() != Value::Kind::kString)
      return WBEM_E_ILLEGAL_NULL;
    auto child = NamespaceName::Parse(rq.ns.text + "\\" + name->AsString());
    // A separator in the name would reach down more than one level: "a\b" written in root would
    // mean root\a\b. Only a direct child can be made this way.
    if (!child || name->AsString().find_first_of("\\/") != std::string::npos) {
      return WBEM_E_INVALID_PARAMETER;
    }
    const InstanceWriter writer = StoringWriterOf(*rq.caller);
    hr = Stored(rq, writer, repository_.CreateNamespace(*child, writer));
    // Writing a namespace that is already there counts as an update and succeeds with its path,
    // unless the client asked for creation only.
    if (hr == WBEM_E_ALREADY_EXISTS) {
      if (rq.head.flags & WBEM_FLAG_CREATE_ONLY)
        return hr;
      hr = WBEM_S_NO_ERROR;
    }
    if (FAILED(hr))
      return hr;
    path.keys.push_back({"Name", *name});
    out.Str(FormatRelPath(path));
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsAbstract())
    return WBEM_E_INVALID_OPERATION;
  // A qualifier declaration is kept for later compiles: only one they can read is taken.
  if (NameEquals(cls->name, lang::kQualifierDeclarationClass)) {
    if (HRESULT checked = lang::CheckQualifierDeclaration(inst); FAILED(checked))
      return checked;
  }
  if (cls->IsDynamic()) {
    hr = providers_.PutInstance(rq.ns, *cls, inst, rq.head.context, *rq.caller);
  } else {
    // The references are checked before the write, so a refused instance leaves nothing in the
    // repository.
    hr = CheckReferences(rq, *cls, inst);
    if (SUCCEEDED(hr)) {
      const InstanceWriter writer = StoringWriterOf(*rq.caller);
      hr = Stored(
          rq, writer,
          repository_.PutInstance(rq.ns, *cls, inst,
                                  rq.head.flags & (WBEM_FLAG_CREATE_ONLY | WBEM_FLAG_UPDATE_ONLY),
                                  nullptr, writer));
    }
  }
  if (FAILED(hr))
    return hr;
  if (cls->IsSingleton()) {
    path.singleton = true;
  } else {
    // The path lists the keys in the order KeyProperties gives them. A key the caller left out
    // takes the default from the class, so the path still has an entry for each key.
    for (const PropertyDef* key : cls->KeyProperties()) {
      const Value* v = inst.Find(key->name);
      path.keys.push_back({key->name, v != nullptr ? *v : key->defaultValue});
    }
  }
  out.Str(FormatRelPath(path));
  return WBEM_S_NO_ERROR;
}

HRESULT Service::DeleteInstance(Request& rq, Writer&) {
  std::string text;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  if (!rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  auto path = lang_bridge::ParsePath(text);
  // A path to a class is refused here: this handler removes instances only, and a class has to go
  // through DeleteClass.
  if (!path || path->className.empty() || path->IsClassPath())
    return WBEM_E_INVALID_OBJECT_PATH;
  NamespaceName ns;
  if (HRESULT hr = PathNamespace(repository_, rq.ns, *path, &ns); FAILED(hr))
    return hr;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, path->className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  if (IsNamespaceClass(cls->name)) {
    if (path->keys.size() != 1 || path->keys[0].value.kind() != Value::Kind::kString) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    auto child = NamespaceName::Parse(ns.text + "\\" + path->keys[0].value.AsString());
    if (!child)
      return WBEM_E_NOT_FOUND;
    hr = repository_.DeleteNamespace(*child, WriterOf(*rq.caller));
    // The path's own namespace was found above, so an invalid namespace from the delete concerns
    // the child, which to the client is an object that does not exist.
    return hr == WBEM_E_INVALID_NAMESPACE ? WBEM_E_NOT_FOUND : hr;
  }
  if (cls->IsDynamic())
    return providers_.DeleteInstance(ns, *cls, *path, rq.head.context, *rq.caller);
  std::string key = PathKeyText(*cls, *path);
  if (key.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  return repository_.DeleteInstance(ns, cls->name, key, WriterOf(*rq.caller));
}

// An untrusted caller may store a reference to its own stored instances but not to someone else's.
// If uid 1000 writes a reference to an instance owned by uid 0, the write ends with
// WBEM_E_ACCESS_DENIED; if 1000 owns the target, it goes on.
HRESULT Service::CheckReferences(Request& rq, const ClassDef& cls, const Instance& inst) {
  if (rq.caller->trusted)
    return WBEM_S_NO_ERROR;
  for (const PropertyValue& v : inst.values) {
    const PropertyDef* p = cls.FindProperty(v.name);
    if (p == nullptr || p->type != CIM_REFERENCE || v.value.kind() != Value::Kind::kString)
      continue;
    // What names no stored instance (a path that does not parse, another namespace's class
    // that is not there, a provider's instance) ties nothing of anyone's together.
    std::optional<ObjectPath> path = lang_bridge::ParsePath(v.value.AsString());
    if (!path || path->className.empty() || path->IsClassPath())
      continue;
    NamespaceName ns;
    std::shared_ptr<const ClassDef> target;
    if (FAILED(PathNamespace(repository_, rq.ns, *path, &ns)) ||
        FAILED(ClassOf(ns, path->className, &target)) || target->IsDynamic() ||
        IsNamespaceClass(target->name)) {
      continue;
    }
    std::string key = PathKeyText(*target, *path);
    uid_t owner = 0;
    // A target with no usable key, or for which no owner is found, is let pass. Only an owner that
    // is known and differs stops the write.
    if (!key.empty() && SUCCEEDED(repository_.InstanceOwner(ns, target->name, key, &owner)) &&
        owner != rq.caller->uid) {
      return WBEM_E_ACCESS_DENIED;
    }
  }
  return WBEM_S_NO_ERROR;
}

// Collects the instances of a class for EnumInstances and for queries, appending to `out`. `deep`
// goes to the repository for static classes; the namespace and provider branches do not use it.
HRESULT Service::LoadInstances(Request& rq, const NamespaceName& ns, std::string_view className,
                               bool deep, std::vector<WireObject>* out) {
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  if (IsNamespaceClass(cls->name)) {
    std::vector<std::string> names;
    hr = repository_.ChildNamespaces(ns, &names);
    if (FAILED(hr))
      return hr;
    for (const std::string& name : names)
      out->push_back({cls, NamespaceInstance(name)});
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsDynamic()) {
    std::vector<Instance> found;
    hr = providers_.EnumInstances(ns, *cls, rq.head.context, *rq.caller, &found);
    if (FAILED(hr))
      return hr;
    if (rq.budget != nullptr) {
      // A provider's objects are measured in their wire form.
      std::size_t bytes = 0;
      // Each instance counts with its encoded size plus the two structures that hold it. Two
      // objects of 200 and 300 encoded bytes take 500 bytes and twice those structures.
      for (const Instance& inst : found) {
        Writer w;
        w.Inst(inst);
        bytes += w.bytes().size() + sizeof(Instance) + sizeof(WireObject);
      }
      if (!rq.budget->Take(bytes))
        return WBEM_E_OUT_OF_MEMORY;
    }
    // The found instances are moved, not copied, so `found` holds only emptied objects after this
    // loop.
    for (Instance& inst : found)
      out->push_back({cls, std::make_shared<Instance>(std::move(inst))});
    return WBEM_S_NO_ERROR;
  }
  // Static instances come decoded from the repository's cache, shared: nobody changes them.
  std::shared_ptr<const SharedInstanceList> found;
  {
    // The turn is held while the repository produces the list and ends with the block. Looking up
    // the classes and building the result need no turn.
    ReadTurns::Turn turn(reads_, rq.caller->trusted);
    hr = repository_.SharedInstances(ns, cls->name, deep, &found, rq.budget);
  }
  if (FAILED(hr))
    return hr;
  // Only the pointers are charged here, since the instances belong to the shared list.
  if (!rq.Hold(found->size(), sizeof(WireObject)))
    return WBEM_E_OUT_OF_MEMORY;
  // A deep list mixes classes. Keeping those already looked up means that a hundred instances of
  // one subclass cost one lookup, not a hundred.
  std::map<std::string, std::shared_ptr<const ClassDef>, NameLess> classes;
  classes[cls->name] = cls;
  out->reserve(out->size() + found->size());
  for (const std::shared_ptr<const Instance>& inst : *found) {
    // The exact comparison comes first because it is cheap and usually settles it; NameEquals is
    // there for names that differ only in case.
    if (inst->className == cls->name || NameEquals(inst->className, cls->name)) {
      out->push_back({cls, inst});
      continue;
    }
    auto& c = classes[inst->className];
    // An instance whose class cannot be looked up is left out, and the rest of the list is still
    // delivered.
    if (!c && FAILED(ClassOf(ns, inst->className, &c)))
      continue;
    out->push_back({c, inst});
  }
  return WBEM_S_NO_ERROR;
}

HRESULT Service::EnumInstances(Request& rq, protocol::ListFrameWriter& out) {
  std::string className;
  if (!rq.args->Str(&className))
    return WBEM_E_INVALID_PARAMETER;
  std::vector<WireObject> objects;
  HRESULT hr =
      LoadInstances(rq, rq.ns, className, (rq.head.flags & WBEM_FLAG_SHALLOW) == 0, &objects);
  if (FAILED(hr))
    return hr;
  // The whole list is loaded by now, so a failure to load is reported before any object has gone
  // out.
  for (const WireObject& o : objects) {
    if (!out.Add(o))
      return kListBroken;
  }
  return WBEM_S_NO_ERROR;
}

// Gives the query engine its view of one namespace. It answers through the service's own lookups
// and charges the request's budget. It holds references to the service and the request, so it must
// not outlive the ExecQuery call that made it.
class Service::Source : public lang::QuerySource {
 public:
  Source(Service& service, Request& rq, NamespaceName ns)
      : service_(service), rq_(rq), ns_(std::move(ns)) {}

  std::shared_ptr<const ClassDef> FindClass(std::string_view name) override {
    std::shared_ptr<const ClassDef> cls;
    // The engine gets null for a lookup that failed for whatever reason; the HRESULT is lost here.
    return SUCCEEDED(service_.ClassOf(ns_, name, &cls)) ? cls : nullptr;
  }

  HRESULT Classes(std::vector<std::shared_ptr<const ClassDef>>& out) override {
    std::shared_ptr<const SharedClassList> classes;
    HRESULT hr = service_.repository_.SharedClasses(ns_, &classes);
    if (FAILED(hr))
      return hr;
    // The budget is asked before the list is copied. The copy holds only pointers, and the
    // definitions stay shared.
    if (!rq_.Hold(classes->size(), sizeof(std::shared_ptr<const ClassDef>)))
      return WBEM_E_OUT_OF_MEMORY;
    out = *classes;
    return WBEM_S_NO_ERROR;
  }

  HRESULT Instances(std::string_view className,
                    std::vector<std::shared_ptr<const Instance>>& out) override {
    std::vector<WireObject> objects;
    // Always deep, so a query on a base class also finds the stored instances of its subclasses.
    HRESULT hr = service_.LoadInstances(rq_, ns_, className, true, &objects);
    if (FAILED(hr))
      return hr;
    // The two lists exist side by side for a while, so this one is charged on top of what
    // LoadInstances took.
    if (!rq_.Hold(objects.size(), sizeof(std::shared_ptr<const Instance>)))
      return WBEM_E_OUT_OF_MEMORY;
    out.reserve(out.size() + objects.size());
    for (WireObject& o : objects) {
      // Provider instances may leave their class unnamed: they are of the class enumerated.
      const std::string& named_as = o.instance->className;
      if (named_as != o.classDef->name &&
          (named_as.empty() || !NameEquals(named_as, o.classDef->name))) {
        // The instance may be shared with others, so the name is set on a copy and the original
        // stays untouched.
        auto named = std::make_shared<Instance>(*o.instance);
        named->className = o.classDef->name;
        o.instance = std::move(named);
      }
      out.push_back(std::move(o.instance));
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetInstance(const ObjectPath& path, std::shared_ptr<const Instance>& out) override {
    WireObject found;
    HRESULT hr = service_.FindInstance(rq_, ns_, path, &found);
    if (FAILED(hr))
      return hr;
    out = found.instance;
    return WBEM_S_NO_ERROR;
  }

  std::string NamespaceText() const override { return ns_.text; }
  std::string ServerName() const override { return LocalServerName(); }

 private:
  Service& service_;
  Request& rq_;
  NamespaceName ns_;
};

namespace {

// A SELECT with a property list answers with objects of a class cut down to those properties
// and the keys, so that the path stays whole; one cut class per class found. The cut objects
// live until the next one is made; a SELECT * passes its objects on as they are.
class Projection {
 public:
  // An empty selection stands for SELECT *, and a result without an instance is a class; both go
  // out whole. The false that Add returns when the peer is gone is passed on and ends the query.
  bool Write(const lang::QueryObject& found, protocol::ListFrameWriter& out) {
    if (found.selected.empty() || !found.instance)
      return out.Add(found.classDef, found.instance.get());
    WireObject cut = Apply(found);
    return out.Add(cut.classDef, cut.instance.get());
  }

 private:
  WireObject Apply(const lang::QueryObject& found) {
    // The cut class is made from the first object of its class and then reused. That is right only
    // while the selection stays the same, so a Projection serves one query.
    auto& cut = classes_[found.classDef];
    if (!cut) {
      auto cls = std::make_shared<ClassDef>(*found.classDef);
      // For a class with the key Name and the properties Size and Caption, SELECT Size keeps Name
      // and Size and drops Caption.
      std::erase_if(cls->properties,
                    [&](const PropertyDef& p) { return !p.IsKey() && !Selected(found, p.name); });
      cut = std::move(cls);
    }
    auto inst = std::make_shared<Instance>();
    inst->className = found.instance->className;
    inst->qualifiers = found.instance->qualifiers;
    inst->storedBy = found.instance->storedBy;
    for (const PropertyValue& v : found.instance->values) {
      // The values are filtered by the cut class, so instance and definition in the reply agree on
      // which properties there are.
      if (cut->FindProperty(v.name) != nullptr)
        inst->values.push_back(v);
    }
    return {cut, std::move(inst)};
  }

  static bool Selected(const lang::QueryObject& found, std::string_view name) {
    return std::any_of(found.selected.begin(), found.selected.end(),
                       [&](const std::string& s) { return NameEquals(s, name); });
  }

  // By the found class's control block, as the list writer keys its classes: the address of
  // a class that went may come back for another.
  std::map<std::weak_ptr<const ClassDef>, std::shared_ptr<const ClassDef>, std::owner_less<>>
      classes_;
};

}  // namespace

HRESULT Service::ExecQuery(Request& rq, protocol::ListFrameWriter& out) {
  std::string language, text;
  if (!rq.args->Str(&language) || !rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  if (!NameEquals(language, "WQL"))
    return WBEM_E_INVALID_QUERY_TYPE;
  lang::Query query;
  if (!lang::ParseQuery(text, query, nullptr))
    return WBEM_E_INVALID_QUERY;
  // ASSOCIATORS OF and REFERENCES OF run in the namespace their object path names.
  NamespaceName ns = rq.ns;
  if (auto* assoc = std::get_if<lang::AssociationQuery>(&query)) {
    if (HRESULT hr = PathNamespace(repository_, rq.ns, assoc->source, &ns); FAILED(hr))
      return hr;
    // The source below is already bound to the resolved namespace, so the path goes on as a local
    // one.
    assoc->source.nameSpace.clear();
    assoc->source.server.clear();
  }
  // Each object goes into the reply as the engine finds it, so the first frame leaves while
  // the query still runs. Nothing of the repository is held meanwhile: the instances are the
  // cache's shared lists.
  Source source(*this, rq, ns);
  Projection projection;
  HRESULT hr = lang::RunQuery(query, source, [&](lang::QueryObject&& o) {
    return projection.Write(o, out);
  });
  // The engine has its own code for a callback that returned false. It becomes kListBroken here,
  // which tells Handle to send nothing more.
  return hr == lang::kWbemCallCancelled ? kListBroken : hr;
}

// Reads the path, the method name and a flag byte, and then the input object only if the flag is
// not zero. The call goes to the provider of the class, in the namespace the path names.
HRESULT Service::ExecMethod(Request& rq, Writer& out) {
  std::string text, method;
  std::uint8_t has_in;
  if (!rq.args->Str(&text) || !rq.args->Str(&method) || !rq.args->U8(&has_in)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  Instance in;
  if (has_in && !rq.args->Inst(&in))
    return WBEM_E_INVALID_PARAMETER;
  // A path that names its namespace is called there, as GetObject reads it there.
  ObjectPath path;
  NamespaceName ns;
  if (HRESULT hr = ClassPathIn(repository_, rq.ns, text, &path, &ns); FAILED(hr))
    return hr;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, path.className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  const MethodDef* m = cls->FindMethod(method);
  if (m == nullptr)
    return WBEM_E_INVALID_METHOD;
  // Calls in this one namespace need a privileged caller. Elsewhere the caller is handed to the
  // provider along with the call.
  if (NameEquals(ns.text, "root\\QEVV1") && !rq.caller->privileged) {
    return WBEM_E_ACCESS_DENIED;
  }
  // Only a dynamic class has a provider to run the method, so a method declared on a static class
  // can be found but not called.
  if (!cls->IsDynamic())
    return WBEM_E_NOT_SUPPORTED;
  Instance result;
  hr = providers_.ExecMethod(ns, *cls, path, *m, has_in ? &in : nullptr, rq.head.context,
                             *rq.caller, &result);
  // Shares the once-a-minute limit with Stored: a line already logged for this user about a full
  // disk holds this one back too, and the other way round.
  if (hr == WBEM_E_OUT_OF_DISK_SPACE) {
    Tell(rq.caller->uid, hr, [&] {
      return "a call of " + cls->name + "." + m->name + " by uid " +
             std::to_string(rq.caller->uid) + " in " + ns.text +
             " failed with WBEM_E_OUT_OF_DISK_SPACE: its provider found no room on the disk";
    });
  }
  if (FAILED(hr))
    return hr;
  out.U8(1);
  // The definition of the output goes ahead of its values. It is built from the method's
  // declaration, not from what the provider returned.
  out.Class(OutParameters(*m));
  out.Inst(result);
  // Returns the provider's own code, so a success code other than WBEM_S_NO_ERROR still reaches
  // the client.
  return hr;
}

namespace {

// "\\.\root\x" and "root\x" both name root\x here.
std::optional<NamespaceName> LocalNamespace(std::string_view text) {
  // For "\\.\root\cimv2" the search from position 2 finds the separator at 3, and dropping four
  // characters leaves "root\cimv2". The server name is not looked at, and a text with nothing
  // after it names no namespace.
  if (text.size() >= 2 && (text.substr(0, 2) == "\\\\" || text.substr(0, 2) == "//")) {
    std::size_t end = text.find_first_of("\\/", 2);
    if (end == std::string_view::npos)
      return std::nullopt;
    text.remove_prefix(end + 1);
  }
  return NamespaceName::Parse(text);
}

// The repository as a MOF target that only adds: what exists already stays as it is, so that
// changes made since the file was compiled survive a restart; deletions are not repeated.
class RecoveryTarget : public lang::MofTarget {
 public:
  explicit RecoveryTarget(Repository& repository) : repository_(repository) {}

  std::shared_ptr<const ClassDef> GetClass(std::string_view nameSpace,
                                           std::string_view className) override {
    std::optional<NamespaceName> ns = LocalNamespace(nameSpace);
    std::shared_ptr<const ClassDef> cls;
    if (!ns || FAILED(repository_.GetClass(*ns, className, &cls)))
      return nullptr;
    return cls;
  }
  HRESULT CreateNamespace(std::string_view parent, std::string_view name) override {
    std::optional<NamespaceName> ns =
        LocalNamespace(std::string(parent) + "\\" + std::string(name));
    return ns ? Added(repository_.CreateNamespace(*ns)) : WBEM_E_INVALID_NAMESPACE;
  }
  HRESULT PutClass(std::string_view nameSpace, const ClassDef& classDef, LONG) override {
    std::optional<NamespaceName> ns = LocalNamespace(nameSpace);
    return ns ? Added(repository_.PutClass(*ns, classDef, WBEM_FLAG_CREATE_ONLY))
              : WBEM_E_INVALID_NAMESPACE;
  }
  HRESULT PutInstance(std::string_view nameSpace, const Instance& given, LONG) override {
    std::optional<NamespaceName> ns = LocalNamespace(nameSpace);
    if (!ns)
      return WBEM_E_INVALID_NAMESPACE;
    // A namespace written as an instance takes the same way as one created directly, so an
    // existing one counts as done here too.
    if (IsNamespaceClass(given.className)) {
      const Value* name = given.Find("Name");
      if (name == nullptr || name->kind() != Value::Kind::kString)
        return WBEM_E_ILLEGAL_NULL;
      return CreateNamespace(ns->text, name->AsString());
    }
    std::shared_ptr<const ClassDef> cls;
    HRESULT hr = repository_.GetClass(*ns, given.className, &cls);
    if (FAILED(hr))
      return ClassLookupError(hr);
    if (cls->IsDynamic())
      return WBEM_S_NO_ERROR;  // its provider keeps it
    Instance inst;
    // The instance is fitted to the class as the repository has it now, which may differ from the
    // one in the file. A property that class no longer has makes the write fail.
    hr = CoerceInstance(*cls, given, &inst);
    return FAILED(hr) ? hr : Added(repository_.PutInstance(*ns, *cls, inst, WBEM_FLAG_CREATE_ONLY));
  }
  HRESULT DeleteClass(std::string_view, std::string_view) override { return WBEM_S_NO_ERROR; }
  std::vector<Instance> QualifierDeclarations(std::string_view nameSpace) override {
    std::optional<NamespaceName> ns = LocalNamespace(nameSpace);
    std::vector<Instance> out;
    if (ns)
      repository_.Instances(*ns, lang::kQualifierDeclarationClass, false, &out);
    return out;
  }

 private:
  // Makes "already there" a success. Without it, compiling a file a second time would fail at its
  // first object.
  static HRESULT Added(HRESULT hr) { return hr == WBEM_E_ALREADY_EXISTS ? WBEM_S_NO_ERROR : hr; }

  Repository& repository_;
};

std::vector<std::string> AutorecoverList() {
  namespace reg = platform::registry;
  reg::Key root, key;
  reg::Value value;
  // A key that does not open, a missing value or one of another type all give an empty list, so
  // nothing is recovered and no error is raised.
  if (reg::Key::OpenRoot(reg::Root::LocalMachine, root) != ERROR_SUCCESS ||
      root.Open("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_READ, key) != ERROR_SUCCESS ||
      key.QueryValue("Autorecover MOFs", value) != ERROR_SUCCESS || value.type != REG_MULTI_SZ) {
    return {};
  }
  return reg::SplitMultiString(value.data);
}

}  // namespace

// Compiles the listed files one by one into the repository, in the order of the list. A file that
// is skipped or fails is logged and the next one is still tried, so one bad entry does not keep
// the others out.
void RecoverAutorecoverMofs(Repository& repository, uid_t trusted,
                            const std::function<void(const std::string&)>& log) {
  RecoveryTarget target(repository);
  for (const std::string& file : AutorecoverList()) {
    // wmid keeps the repository for everyone: a file another user could change is not its to
    // compile.
    if (!platform::WritableOnlyBy(file, trusted)) {
      log("autorecover: " + file + " is skipped: missing, or others can change it");
      continue;
    }
    lang::MofCompileOptions options;
    // These files come from the autorecover list, so compiling them must not register them in it
    // again.
    options.registerAutorecover = false;
    lang::MofCompileReport report;
    HRESULT hr = lang::CompileMofFile(file, options, &target, report);
    // Anything but WBEM_S_NO_ERROR is logged, other success codes included.
    if (hr != WBEM_S_NO_ERROR)
      log("autorecover: " + file + " failed: " + report.status.message);
  }
}

}  // namespace platform::wmi
