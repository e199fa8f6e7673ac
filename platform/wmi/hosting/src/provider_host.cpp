// The provider host of wmid: resolves a dynamic class to its provider, makes and initialises
// the provider object, runs each call through the provider's asynchronous IWbemServices with a
// sink of ours, checks what comes back against the repository's classes, and releases idle
// providers.
#include "platform/wmi/hosting/provider_host.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "call_sink.h"
#include "platform/cmdline.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/wmi/hosting/remote.h"
#include "provider_cache.h"
#include "provider_factory.h"
#include "registration.h"

namespace platform::wmi::hosting {

using platform::com::ComPtr;

// ---- BuiltInProvider defaults -----------------------------------------------------------------

HRESULT BuiltInProvider::GetObject(const CallInfo& call, const ClassDef& cls,
                                   const ObjectPath& path, Instance* out) {
  // The default lookup enumerates the whole class and compares key texts, so its cost grows with
  // the number of instances. An empty key text is refused first, as it could otherwise match an
  // instance whose own key text is empty.
  std::string wanted = PathKeyText(cls, path);
  if (wanted.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  std::vector<Instance> all;
  HRESULT hr = EnumInstances(call, cls, &all);
  if (FAILED(hr))
    return hr;
  for (Instance& inst : all) {
    if (InstanceKeyText(cls, inst) == wanted) {
      *out = std::move(inst);
      return WBEM_S_NO_ERROR;
    }
  }
  return WBEM_E_NOT_FOUND;
}

// This default and the two below refuse the operation, so a built-in provider that replaces none
// of them is read-only.
HRESULT BuiltInProvider::PutInstance(const CallInfo&, const ClassDef&, const Instance&) {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT BuiltInProvider::DeleteInstance(const CallInfo&, const ClassDef&, const ObjectPath&) {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT BuiltInProvider::ExecMethod(const CallInfo&, const ClassDef&, const ObjectPath&,
                                    const MethodDef&, const Instance*, Instance*) {
  return WBEM_E_PROVIDER_NOT_CAPABLE;
}

// ---- Options ----------------------------------------------------------------------------------

namespace {

std::optional<DWORD> Milliseconds(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0)
    return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // Trailing text, zero and values above 2,147,483,647 are refused as a whole: "500" gives 500,
  // while "500ms" gives nothing. A negative number wraps to a huge unsigned value and fails the
  // upper limit.
  if (*end != 0 || value == 0 || value > 0x7FFFFFFFul)
    return std::nullopt;
  return static_cast<DWORD>(value);
}

}  // namespace

HostOptions HostOptions::FromEnvironment() {
  HostOptions options;
  // A missing or refused setting leaves the option's default in place.
  if (auto ms = Milliseconds("WENDREL_WMI_PROVIDER_TIMEOUT"))
    options.call_timeout_ms = *ms;
  if (auto ms = Milliseconds("WENDREL_WMI_PROVIDER_IDLE"))
    options.idle_release_ms = *ms;
  if (const char* program = std::getenv("WENDREL_WMIPRVHOST"); program && *program) {
    options.host_program = program;
  } else {
    std::error_code ec;
    // Without a setting the host program is looked for beside the running one: /usr/sbin/wmid
    // leads to /usr/sbin/wmiprvhost. If the link cannot be read, host_program is left as it was.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
      options.host_program = (self.parent_path() / "wmiprvhost").string();
  }
  return options;
}

HRESULT RegisterProviderHostClass(const std::string& program, DWORD idle_ms) {
  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_WmiProviderHost;
  reg.description = "WMI provider host";
  // The path is quoted so that a space in it does not split the command line; an idle time of
  // 10000 adds --idle-ms=10000.
  return platform::com::RegisterLocalServer(
      reg, platform::QuoteArgument(program) + " --idle-ms=" + std::to_string(idle_ms));
}

// ---- The host -------------------------------------------------------------------------------

namespace {

// COM for the calling thread for the length of one call.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Each successful CoInitializeEx needs one CoUninitialize, also when it returned S_FALSE
    // because the thread was already initialised; a failed one must not be balanced.
    if (SUCCEEDED(hr_))
      CoUninitialize();
  }
  // A copy would uninitialise COM a second time for one initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// The client as the COM layer carries callers: its credentials from the socket, its groups
// from the process, and impersonation granted as a WMI client grants it.
platform::com::CallerIdentity IdentityOf(const Caller& caller) {
  platform::com::CallerIdentity id;
  id.pid = caller.pid;
  id.uid = caller.uid;
  id.gid = caller.gid;
  id.impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
  // When the file cannot be opened, the loop ends at once and the identity carries uid and gid but
  // no supplementary groups.
  std::ifstream status("/proc/" + std::to_string(caller.pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0)
      continue;
    // Seven characters are the length of "Groups:", so a line with the numbers 4, 24 and 27 after
    // it gives those three groups. The stream skips the tab and spaces.
    std::istringstream groups(line.substr(7));
    long g = 0;
    while (groups >> g)
      id.groups.push_back(static_cast<gid_t>(g));
    break;
  }
  return id;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Keeps the values of `in` that `cls` declares, coerced to their types; false when one does
// not fit.
bool Conform(const ClassDef& cls, const Instance& in, Instance* out) {
  out->className = cls.name;
  out->qualifiers = in.qualifiers;
  // The values are cleared first, so `out` may be reused. When the result is false it holds the
  // values converted up to the bad one, and callers must not take it as complete.
  out->values.clear();
  for (const PropertyValue& v : in.values) {
    const PropertyDef* p = cls.FindProperty(v.name);
    if (p == nullptr)
      continue;
    std::optional<Value> coerced = CoerceValue(v.value, p->type);
    if (!coerced)
      return false;
    // The name is taken from the class, so the result has the declared spelling whatever the
    // provider used.
    out->values.push_back({p->name, std::move(*coerced)});
  }
  return true;
}

}  // namespace

struct ProviderHost::Impl {
  Impl(Repository& repository, HostOptions options)
      : repository(repository), options(std::move(options)), registry(repository) {}

  Repository& repository;
  // Must stay above `factory`: members are initialised in order of declaration, and the factory's
  // initialiser reads call_timeout_ms from here.
  HostOptions options;
  ProviderRegistry registry;
  ProviderCache cache;
  std::mutex built_in_mutex;
  std::map<CLSID, std::shared_ptr<BuiltInProvider>, platform::com::GuidLess> built_in;
  ProviderFactory factory{options.call_timeout_ms, [this](const std::string& line) { Log(line); }};

  std::mutex reaper_mutex;
  std::condition_variable reaper_wake;
  bool stopping = false;
  std::thread reaper;

  // Runs on callers' threads and on the reaper without a lock, so options.log has to bear calls
  // from several threads at once.
  void Log(const std::string& line) {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "wmi hosting: %s\n", line.c_str());
    }
  }

  Deadline NextDeadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(options.call_timeout_ms);
  }

  std::shared_ptr<BuiltInProvider> BuiltIn(const CLSID& clsid) {
    std::lock_guard<std::mutex> guard(built_in_mutex);
    auto it = built_in.find(clsid);
    // Returns a shared pointer of its own, so the provider's call runs after built_in_mutex is
    // released and the object outlives a replacement in the map.
    return it == built_in.end() ? nullptr : it->second;
  }

  HRESULT Resolve(const NamespaceName& ns, const ClassDef& cls, Registration* reg) {
    std::string why;
    // The caller gets only the code; the reason the registry gives goes to the log.
    HRESULT hr = registry.Resolve(ns, cls, reg, &why);
    if (FAILED(hr))
      Log(why);
    return hr;
  }

  static std::string KeyOf(const NamespaceName& ns, const Registration& reg) {
    // Folding the case makes two spellings of a namespace share one provider, while the CLSID
    // keeps different providers of that namespace apart.
    return platform::FoldCase(ns.text) + "|" + platform::com::GuidToString(reg.clsid);
  }

  // One call through the provider's asynchronous interface. `start` begins it on the sink;
  // a read that finds the provider's process gone is tried once more with a new provider.
  template <class Start>
  HRESULT Call(const NamespaceName& ns, const Registration& reg, const protocol::Context& context,
               const Caller& caller, bool may_retry, Start start,
               std::vector<CallSink::Received>* received) {
    // Declared first so that it is destroyed last: the context and provider pointers below are
    // released while COM is still initialised on this thread.
    ComScope com;
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    ComPtr<IWbemContext> ctx;
    HRESULT hr = remote::MakeContext(context, &ctx);
    if (FAILED(hr))
      return hr;
    const std::string key = KeyOf(ns, reg);
    // At most two rounds: the retry needs attempt == 0, so the second round returns whatever it
    // gets.
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<LoadedProvider> provider;
      hr = cache.Get(
          key,
          [&](std::shared_ptr<LoadedProvider>* made) {
            // Runs only when the cache holds no live provider for the key, so a provider is
            // initialised with the context of the call that first needed it.
            return factory.Make(ns, reg, ctx.Get(), made);
          },
          &provider);
      if (FAILED(hr))
        return hr;
      CallSink* sink = CallSink::Create();
      if (sink == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
      // Taken anew in each round and after the provider is ready, so time spent creating and
      // initialising it is not charged to the call.
      Deadline deadline = NextDeadline();
      HRESULT returned = start(provider->services.Get(), ctx.Get(), sink);
      HRESULT outcome = sink->Wait(returned, deadline);
      *received = sink->TakeObjects();
      // Gives up the creator's reference only after the objects are taken. A provider that still
      // holds the sink keeps it alive, but closed.
      sink->Release();
      // Counts idle time from the end of the call. During the call the local `provider` pointer is
      // what keeps TakeIdle away.
      provider->Touch();
      // The second test catches a host that accepted the call and then ended; `returned` may be a
      // success in that case.
      bool gone = IsDisconnection(returned) || (provider->host && !provider->host->Alive());
      if (gone) {
        Log(provider->description + " has gone: " + Hex(returned));
        if (provider->host) {
          // Removes the other providers of the dead process too, so calls to them do not have to
          // find out one by one.
          cache.DropHost(provider->host.get());
        } else {
          // A local server has no HostProcess to match, so just this entry goes, and only if
          // another call has not replaced it already.
          cache.Drop(key, provider);
        }
        // Retried only when the call itself came back disconnected. Writes and methods pass false
        // for may_retry, because they may have taken effect before the connection broke. If the
        // host ended after accepting the call, the sink's outcome is returned instead.
        if (may_retry && attempt == 0 && IsDisconnection(returned)) {
          received->clear();
          continue;
        }
      } else if (outcome == WBEM_E_TIMED_OUT) {
        Log(provider->description + " did not complete in time");
      }
      return outcome;
    }
  }

  // The instances among `received` that belong to `cls` (or a subclass), conformed to their
  // classes; others are left out.
  std::vector<Instance> InstancesOf(const NamespaceName& ns, const ClassDef& cls,
                                    std::vector<CallSink::Received>& received) {
    std::vector<Instance> out;
    std::map<std::string, std::shared_ptr<const ClassDef>, NameLess> classes;
    for (CallSink::Received& r : received) {
      if (!r.is_instance)
        continue;
      // A reference into the map, so the class that GetClass stores through it is fetched once per
      // class name. A rejected name leaves a null entry and is tested again for its next instance.
      std::shared_ptr<const ClassDef>& c = classes[r.inst.className];
      if (!c) {
        if (!NameEquals(r.inst.className, cls.name) &&
            !repository.IsA(ns, r.inst.className, cls.name)) {
          Log("a provider of " + cls.name + " gave an instance of " + r.inst.className);
          continue;
        }
        if (FAILED(repository.GetClass(ns, r.inst.className, &c)))
          continue;
      }
      Instance conformed;
      // Checked against the instance's own class, not `cls`: a Win32_LogicalDisk given for
      // CIM_LogicalDisk keeps the properties that only the subclass declares. A misfit costs this
      // one instance, not the whole result.
      if (!Conform(*c, r.inst, &conformed)) {
        Log("a provider of " + cls.name + " gave values that do not fit the class");
        continue;
      }
      out.push_back(std::move(conformed));
    }
    return out;
  }

  HRESULT WrapInstance(const NamespaceName& ns, const ClassDef& cls, const Instance& inst,
                       ComPtr<IWbemClassObject>& out) {
    // Class and instance are copied into shared objects, so the COM object does not depend on the
    // caller's locals.
    return MakeClassObject(std::make_shared<ClassDef>(cls), std::make_shared<Instance>(inst),
                           ns.text, out.GetAddressOf());
  }

  void ReaperLoop() {
    // Dropping the last pointer to a provider releases its COM proxies on this thread, which
    // therefore needs COM.
    ComScope com;
    auto idle = std::chrono::milliseconds(options.idle_release_ms);
    // Sweeps at least once a second, and more often for short idle times: 300 ms gives a sweep
    // every 300 ms, while 60,000 ms still gives one every second.
    auto period = std::min<std::chrono::milliseconds>(idle, std::chrono::milliseconds(1000));
    std::unique_lock<std::mutex> lock(reaper_mutex);
    while (!stopping) {
      // No predicate is needed: an early wake-up only brings a sweep forward, and `stopping` is
      // tested right after it.
      reaper_wake.wait_for(lock, period);
      if (stopping)
        break;
      // The sweep runs unlocked so that a slow release does not block the destructor, which needs
      // this mutex to set `stopping`. A stop requested meanwhile is seen by the loop condition
      // after the lock is taken again.
      lock.unlock();
      std::vector<std::shared_ptr<LoadedProvider>> released = cache.TakeIdle(idle);
      for (const auto& p : released)
        Log(p->description + " released after being idle");
      // Releases the providers here; left to the end of the loop body, that would happen with the
      // lock held.
      released.clear();
      lock.lock();
    }
  }
};

ProviderHost::ProviderHost(Repository& repository, HostOptions options)
    : impl_(std::make_unique<Impl>(repository, std::move(options))) {
  remote::RegisterRemoteInterfaces();
  // Providers call back into wmid (their sinks); they run as root or as wmid's own user. What
  // wmid's calls grant them is impersonation of the client whose identity each call carries.
  platform::com::AccessPolicy policy = platform::com::AccessPolicy::Default();
  CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // A provider call that hangs inside the call itself ends with the provider time-out too.
  platform::com::SetCallTimeout(impl_->options.call_timeout_ms);
  // With no program known nothing is registered here, and creating an in-process provider depends
  // on a registration made elsewhere.
  if (!impl_->options.host_program.empty()) {
    // The host outlives its last provider no longer than a provider outlives its last call.
    DWORD host_idle = std::min<DWORD>(impl_->options.idle_release_ms, 10'000);
    // An idle release of 60,000 ms gives the host 10,000 ms, and one of 5,000 ms gives it 5,000. A
    // failure is only logged, since built-in and local-server providers do not need the host.
    HRESULT hr = RegisterProviderHostClass(impl_->options.host_program, host_idle);
    if (FAILED(hr)) {
      impl_->Log("cannot register the provider host " + impl_->options.host_program + ": " +
                 Hex(hr));
    }
  }
  // Started last, once security and the call time-out are set. The thread uses impl_ until the
  // destructor joins it.
  impl_->reaper = std::thread([this] { impl_->ReaperLoop(); });
}

ProviderHost::~ProviderHost() {
  {
    std::lock_guard<std::mutex> guard(impl_->reaper_mutex);
    // Set under the mutex so that the reaper cannot test the flag, miss the notification and then
    // wait out a whole period.
    impl_->stopping = true;
  }
  impl_->reaper_wake.notify_all();
  if (impl_->reaper.joinable())
    impl_->reaper.join();
  ComScope com;
  // The returned vector dies at the end of this statement, releasing the providers while `com` is
  // in force and before impl_ is destroyed. Calls must have finished by now, as they use impl_
  // too.
  impl_->cache.TakeAll();
}

void ProviderHost::AddBuiltIn(const CLSID& clsid, std::shared_ptr<BuiltInProvider> provider) {
  impl_->registry.AddBuiltIn(clsid);
  std::lock_guard<std::mutex> guard(impl_->built_in_mutex);
  // A second provider for the same CLSID replaces the first; calls already running finish on the
  // old one through their own pointer.
  impl_->built_in[clsid] = std::move(provider);
}

HRESULT ProviderHost::GetObject(const NamespaceName& ns, const ClassDef& cls,
                                const ObjectPath& path, const protocol::Context& context,
                                const Caller& caller, Instance* out) {
  Registration reg;
  HRESULT hr = impl_->Resolve(ns, cls, &reg);
  if (FAILED(hr))
    return hr;
  // A built-in provider runs directly on this thread under the client's identity, with no sink and
  // no deadline. What it puts in `out` is handed on without the class check that other providers'
  // instances get.
  if (reg.kind == ProviderKind::kBuiltIn) {
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    return impl_->BuiltIn(reg.clsid)->GetObject({ns, context, caller}, cls, path, out);
  }
  platform::com::ComBstr text = platform::com::ComBstr::FromUtf8(FormatRelPath(path));
  std::vector<CallSink::Received> received;
  hr = impl_->Call(
      ns, reg, context, caller, true,
      [&](IWbemServices* s, IWbemContext* ctx, IWbemObjectSink* sink) {
        return s->GetObjectAsync(text, 0, ctx, sink);
      },
      &received);
  if (FAILED(hr))
    return hr;
  // Objects that are no instances, belong to another class or do not fit are gone by now, so a
  // provider that reports success can still end in WBEM_E_NOT_FOUND.
  std::vector<Instance> found = impl_->InstancesOf(ns, cls, received);
  if (found.empty())
    return WBEM_E_NOT_FOUND;
  *out = std::move(found.front());
  return WBEM_S_NO_ERROR;
}

HRESULT ProviderHost::EnumInstances(const NamespaceName& ns, const ClassDef& cls,
                                    const protocol::Context& context, const Caller& caller,
                                    std::vector<Instance>* out) {
  Registration reg;
  HRESULT hr = impl_->Resolve(ns, cls, &reg);
  if (FAILED(hr))
    return hr;
  if (reg.kind == ProviderKind::kBuiltIn) {
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    return impl_->BuiltIn(reg.clsid)->EnumInstances({ns, context, caller}, cls, out);
  }
  platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(cls.name);
  std::vector<CallSink::Received> received;
  hr = impl_->Call(
      ns, reg, context, caller, true,
      [&](IWbemServices* s, IWbemContext* ctx, IWbemObjectSink* sink) {
        return s->CreateInstanceEnumAsync(name, 0, ctx, sink);
      },
      &received);
  // Objects that arrived before a failure are discarded and `out` is not touched; an enumeration
  // that succeeds with no instances returns success and an empty list.
  if (FAILED(hr))
    return hr;
  *out = impl_->InstancesOf(ns, cls, received);
  return WBEM_S_NO_ERROR;
}

HRESULT ProviderHost::PutInstance(const NamespaceName& ns, const ClassDef& cls,
                                  const Instance& inst, const protocol::Context& context,
                                  const Caller& caller) {
  Registration reg;
  HRESULT hr = impl_->Resolve(ns, cls, &reg);
  if (FAILED(hr))
    return hr;
  if (reg.kind == ProviderKind::kBuiltIn) {
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    return impl_->BuiltIn(reg.clsid)->PutInstance({ns, context, caller}, cls, inst);
  }
  ComPtr<IWbemClassObject> object;
  // The instance is wrapped before the provider is fetched, so a failure here starts no provider.
  hr = impl_->WrapInstance(ns, cls, inst, object);
  if (FAILED(hr))
    return hr;
  std::vector<CallSink::Received> received;
  // Sent once only, since the provider may have stored the instance before it went away.
  // `received` is there for Call's sake and is not read.
  return impl_->Call(
      ns, reg, context, caller, false,
      [&](IWbemServices* s, IWbemContext* ctx, IWbemObjectSink* sink) {
        return s->PutInstanceAsync(object.Get(), 0, ctx, sink);
      },
      &received);
}

HRESULT ProviderHost::DeleteInstance(const NamespaceName& ns, const ClassDef& cls,
                                     const ObjectPath& path, const protocol::Context& context,
                                     const Caller& caller) {
  Registration reg;
  HRESULT hr = impl_->Resolve(ns, cls, &reg);
  if (FAILED(hr))
    return hr;
  if (reg.kind == ProviderKind::kBuiltIn) {
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    return impl_->BuiltIn(reg.clsid)->DeleteInstance({ns, context, caller}, cls, path);
  }
  platform::com::ComBstr text = platform::com::ComBstr::FromUtf8(FormatRelPath(path));
  std::vector<CallSink::Received> received;
  // Not repeated after a disconnection: a second delete could report a missing object that the
  // first one had in fact removed.
  return impl_->Call(
      ns, reg, context, caller, false,
      [&](IWbemServices* s, IWbemContext* ctx, IWbemObjectSink* sink) {
        return s->DeleteInstanceAsync(text, 0, ctx, sink);
      },
      &received);
}

HRESULT ProviderHost::ExecMethod(const NamespaceName& ns, const ClassDef& cls,
                                 const ObjectPath& path, const MethodDef& method,
                                 const Instance* in, const protocol::Context& context,
                                 const Caller& caller, Instance* out) {
  // The in-parameters are checked against the method's signature before any provider sees them.
  ClassDef in_class = InParameters(method);
  Instance params;
  if (in != nullptr) {
    params.className = in_class.name;
    for (const PropertyValue& v : in->values) {
      const PropertyDef* p = in_class.FindProperty(v.name);
      // An unknown parameter is an error here, whereas Conform drops unknown properties. A
      // parameter that is left out is not reported by this loop.
      if (p == nullptr)
        return WBEM_E_INVALID_PARAMETER;
      std::optional<Value> coerced = CoerceValue(v.value, p->type);
      if (!coerced)
        return WBEM_E_TYPE_MISMATCH;
      params.values.push_back({p->name, std::move(*coerced)});
    }
  }
  Registration reg;
  HRESULT hr = impl_->Resolve(ns, cls, &reg);
  if (FAILED(hr))
    return hr;
  ClassDef out_class = OutParameters(method);
  if (reg.kind == ProviderKind::kBuiltIn) {
    platform::com::ScopedCallContext as_client(IdentityOf(caller));
    Instance result;
    // A null `in` stays null for the provider, which keeps "no parameters given" apart from an
    // empty set.
    hr = impl_->BuiltIn(reg.clsid)->ExecMethod({ns, context, caller}, cls, path, method,
                                               in ? &params : nullptr, &result);
    if (FAILED(hr))
      return hr;
    // The result goes through a local and is checked against the signature, so undeclared values
    // do not reach the client.
    if (!Conform(out_class, result, out))
      return WBEM_E_TYPE_MISMATCH;
    return hr;
  }
  // Stays null when no in-parameters were given, and ExecMethodAsync then receives a null pointer.
  ComPtr<IWbemClassObject> in_object;
  if (in != nullptr) {
    hr = impl_->WrapInstance(ns, in_class, params, in_object);
    if (FAILED(hr))
      return hr;
  }
  platform::com::ComBstr text = platform::com::ComBstr::FromUtf8(FormatRelPath(path));
  platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(method.name);
  std::vector<CallSink::Received> received;
  // Not retried, because the method may already have run when the connection broke.
  hr = impl_->Call(
      ns, reg, context, caller, false,
      [&](IWbemServices* s, IWbemContext* ctx, IWbemObjectSink* sink) {
        return s->ExecMethodAsync(text, name, 0, ctx, in_object.Get(), sink);
      },
      &received);
  if (FAILED(hr))
    return hr;
  // Filled in before the loop, so a method that sends no out-parameters still returns an empty
  // instance of the right class.
  out->className = out_class.name;
  out->values.clear();
  for (CallSink::Received& r : received) {
    if (!r.is_instance)
      continue;
    // The first instance decides and later ones are ignored. When it does not fit, the client sees
    // a failure although the method itself has run.
    if (!Conform(out_class, r.inst, out)) {
      impl_->Log("a provider of " + cls.name + "." + method.name +
                 " gave out-parameters that do not fit its signature");
      return WBEM_E_PROVIDER_FAILURE;
    }
    break;
  }
  return hr;
}

}  // namespace platform::wmi::hosting
