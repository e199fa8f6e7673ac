// The proxies and stubs of the provider interfaces. IWbemServices crosses only with the six
// asynchronous calls a provider serves; the others answer WBEM_E_NOT_SUPPORTED on the proxy
// side. IWbemProviderInit::Initialize does not send the namespace's IWbemServices: the stub
// connects the provider's process to that namespace itself, so that the provider's calls
// into WMI go to wmid as calls of their own.
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/text.h"
#include "platform/wmi/hosting/remote.h"

namespace platform::wmi::remote {
namespace {

using platform::com::CallerIdentity;
using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::InterfaceProxy;
using platform::com::ProxyCall;
using platform::com::StubMethod;

// Bounds of what a peer may ask a stub to allocate.
constexpr ULONG kMaxGroups = 65536;
// An upper limit of 1,048,576 objects in one Indicate. It also keeps the count well inside LONG,
// so the stub's cast to a signed count cannot turn negative.
constexpr ULONG kMaxIndicated = 1u << 20;

// ---- The client's identity on the wire --------------------------------------------------------

void WriteIdentity(CallWriter& out) {
  // The frame starts with one presence byte. Without a current caller it is 0 and nothing follows;
  // otherwise pid, uid, gid, group count, groups and impersonation level follow. A caller with two
  // groups is thus the byte 1 and seven U32 values. ReadIdentity must read the same order.
  const CallerIdentity* caller = platform::com::CurrentCaller();
  out.U8(caller != nullptr ? 1 : 0);
  if (caller == nullptr)
    return;
  out.U32(static_cast<ULONG>(caller->pid));
  out.U32(static_cast<ULONG>(caller->uid));
  out.U32(static_cast<ULONG>(caller->gid));
  out.U32(static_cast<ULONG>(caller->groups.size()));
  for (gid_t g : caller->groups)
    out.U32(static_cast<ULONG>(g));
  out.U32(caller->impersonation_level);
}

// Returns false only for a malformed frame. An absent identity is a success that leaves *identity
// untouched, so callers pass in an empty optional and can tell "no client named" from "bad data".
bool ReadIdentity(CallReader& in, std::optional<CallerIdentity>* identity) {
  BYTE present = in.U8();
  if (!in.ok() || present > 1)
    return false;
  if (present == 0)
    return true;
  CallerIdentity id;
  id.pid = static_cast<pid_t>(in.U32());
  id.uid = static_cast<uid_t>(in.U32());
  id.gid = static_cast<gid_t>(in.U32());
  ULONG count = in.U32();
  // The count is checked before the loop so that a peer cannot make the vector grow without bound;
  // exactly 65536 groups still pass. The loop also stops as soon as the reader runs out of data.
  if (!in.ok() || count > kMaxGroups)
    return false;
  for (ULONG i = 0; i < count && in.ok(); ++i)
    id.groups.push_back(static_cast<gid_t>(in.U32()));
  id.impersonation_level = in.U32();
  // *identity is assigned only after the last field was read, so a frame that breaks off midway
  // never yields a half-filled identity.
  if (!in.ok())
    return false;
  *identity = std::move(id);
  return true;
}

// Serves a stub's call as the client named in the frame, when the process that sent it may
// speak for its clients (root, or our own user: the WMI service that started us).
class ClientScope {
 public:
  // The claimed identity is taken over only if the sending process runs as root or under this
  // process's effective uid. With no current caller, no claim or another uid, scope_ stays empty
  // and the call runs in whatever call context was already current; the claim is dropped without
  // an error.
  explicit ClientScope(const std::optional<CallerIdentity>& claimed) {
    const CallerIdentity* peer = platform::com::CurrentCaller();
    bool trusted = peer != nullptr && (peer->uid == 0 || peer->uid == ::geteuid());
    if (claimed && trusted)
      scope_.emplace(*claimed);
  }

 private:
  // Optional because the context is replaced only on the condition above. When it is set, it lasts
  // as long as the ClientScope, so the object must stay alive across the call it covers.
  std::optional<platform::com::ScopedCallContext> scope_;
};

// ---- IWbemServices ----------------------------------------------------------------------------

enum ServicesMethod : ULONG {
  // These values are method numbers on the wire and also the positions in kServicesStub. Proxy and
  // stub agree only while the enum and that table keep the same order.
  kGetObjectAsync = 0,
  kPutInstanceAsync = 1,
  kDeleteInstanceAsync = 2,
  kCreateInstanceEnumAsync = 3,
  kExecQueryAsync = 4,
  kExecMethodAsync = 5,
};

class ServicesProxy : public InterfaceProxy<IWbemServices> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                        IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                    IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT GetObjectAsync(const BSTR path, LONG flags, IWbemContext* ctx,
                         IWbemObjectSink* sink) override {
    // The lambda writes just the call's own arguments; Send puts the identity before them and the
    // context and sink after them. Path then flags is the order that ReadHeadAndPath expects,
    // which the three calls served by StubPathAsync share.
    return Send(kGetObjectAsync, ctx, sink, [&](CallWriter& w) {
      w.Bstr(path);
      w.I32(flags);
      return S_OK;
    });
  }
  HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutInstanceAsync(IWbemClassObject* inst, LONG flags, IWbemContext* ctx,
                           IWbemObjectSink* sink) override {
    // Here the object goes before the flags, as StubPutInstanceAsync reads them. If the object
    // cannot be written, the flags are still appended, but Send sees the failed result and returns
    // without invoking the call.
    return Send(kPutInstanceAsync, ctx, sink, [&](CallWriter& w) {
      HRESULT hr = WriteClassObject(w, inst);
      w.I32(flags);
      return hr;
    });
  }
  HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* ctx,
                              IWbemObjectSink* sink) override {
    return Send(kDeleteInstanceAsync, ctx, sink, [&](CallWriter& w) {
      w.Bstr(path);
      w.I32(flags);
      return S_OK;
    });
  }
  HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateInstanceEnumAsync(const BSTR cls, LONG flags, IWbemContext* ctx,
                                  IWbemObjectSink* sink) override {
    return Send(kCreateInstanceEnumAsync, ctx, sink, [&](CallWriter& w) {
      w.Bstr(cls);
      w.I32(flags);
      return S_OK;
    });
  }
  HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecQueryAsync(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                         IWbemObjectSink* sink) override {
    // Two strings and then the flags: language must come before query, since both are plain BSTRs
    // and the stub could not notice a swap.
    return Send(kExecQueryAsync, ctx, sink, [&](CallWriter& w) {
      w.Bstr(language);
      w.Bstr(query);
      w.I32(flags);
      return S_OK;
    });
  }
  HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                     IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                     IWbemClassObject**, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG flags, IWbemContext* ctx,
                          IWbemClassObject* in, IWbemObjectSink* sink) override {
    // Unlike PutInstanceAsync, the object comes last here, after the flags. A null in-parameter
    // object is legal and travels as an absence marker, for methods that take no input.
    return Send(kExecMethodAsync, ctx, sink, [&](CallWriter& w) {
      w.Bstr(path);
      w.Bstr(method);
      w.I32(flags);
      return WriteClassObject(w, in);
    });
  }

 private:
  // Every call: the client's identity, the call's own arguments, the context, the sink.
  template <class Arguments>
  HRESULT Send(ULONG method, IWbemContext* ctx, IWbemObjectSink* sink, Arguments arguments) {
    // The sink is how an asynchronous call delivers its objects and final status, so a call
    // without one is refused before a frame is begun.
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ProxyCall call = BeginCall(method);
    WriteIdentity(call.in());
    // The steps form a chain in wire order: each part is written only if the one before it
    // succeeded, and Invoke is reached only when the frame is complete. ServeAsync depends on the
    // context coming before the sink.
    HRESULT hr = arguments(call.in());
    if (SUCCEEDED(hr))
      hr = WriteContext(call.in(), ctx);
    if (SUCCEEDED(hr))
      hr = call.in().Interface(sink, IID_IWbemObjectSink);
    if (FAILED(hr))
      return hr;
    return call.Invoke();
  }
};

// Reads what every forwarded call ends with and runs the call as the client.
template <class Call>
HRESULT ServeAsync(CallReader& in, const std::optional<CallerIdentity>& client, Call call) {
  // Called after a stub has read its own arguments, so the reader stands at the context. A context
  // the client did not pass stays a null pointer here and reaches the provider as null.
  ComPtr<IWbemContext> ctx;
  HRESULT hr = ReadContext(in, &ctx);
  if (FAILED(hr))
    return hr;
  ComPtr<IWbemObjectSink> sink;
  hr = in.Interface(IID_IWbemObjectSink, reinterpret_cast<void**>(&sink));
  // The sink must be the last thing in the frame. Leftover bytes mean that proxy and stub disagree
  // about the layout, so the call is refused rather than run with arguments that may have been
  // misread.
  if (FAILED(hr) || !in.ok() || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  // The client's identity is put in place only after all decoding, and stays until call returns.
  // Decoding therefore runs in the context of the sending process, and the provider's method in
  // that of the client.
  ClientScope scope(client);
  return call(ctx.Get(), sink.Get());
}

// Reads the part that the path-taking calls have in common: identity, one string, flags. The
// string is attached to the caller's ComBstr, which then owns it and frees it on each way out,
// including the failures.
HRESULT ReadHeadAndPath(CallReader& in, std::optional<CallerIdentity>* client, ComBstr& text,
                        LONG* flags) {
  if (!ReadIdentity(in, client))
    return RPC_E_INVALID_DATA;
  text.Attach(in.Bstr());
  *flags = in.I32();
  // One check after both reads is enough, because neither value is used before it.
  return in.ok() ? S_OK : RPC_E_INVALID_DATA;
}

// The asynchronous calls that take an object path or class name and flags.
using PathAsyncCall = HRESULT (IWbemServices::*)(const BSTR, LONG, IWbemContext*, IWbemObjectSink*);

// The target method is a template argument and not a function argument, so each instantiation is a
// plain function with the StubMethod signature and can stand in the table. GetObjectAsync,
// DeleteInstanceAsync and CreateInstanceEnumAsync share this body.
template <PathAsyncCall kCall>
HRESULT StubPathAsync(IUnknown* object, CallReader& in, CallWriter&) {
  std::optional<CallerIdentity> client;
  ComBstr path;
  LONG flags = 0;
  if (FAILED(ReadHeadAndPath(in, &client, path, &flags)))
    return RPC_E_INVALID_DATA;
  // The lambda captures the locals by reference. That holds because ServeAsync runs it before
  // returning, while path and flags still exist; it must not be stored for later.
  return ServeAsync(in, client, [&](IWbemContext* ctx, IWbemObjectSink* sink) {
    return (static_cast<IWbemServices*>(object)->*kCall)(path, flags, ctx, sink);
  });
}

HRESULT StubPutInstanceAsync(IUnknown* object, CallReader& in, CallWriter&) {
  std::optional<CallerIdentity> client;
  if (!ReadIdentity(in, &client))
    return RPC_E_INVALID_DATA;
  ComPtr<IWbemClassObject> inst;
  // The result is checked only after the flags are read, since both failures lead to the same
  // answer. An absent object is a success with a null inst, so the provider can be called with a
  // null instance.
  HRESULT hr = ReadClassObject(in, &inst);
  LONG flags = in.I32();
  if (FAILED(hr) || !in.ok())
    return RPC_E_INVALID_DATA;
  return ServeAsync(in, client, [&](IWbemContext* ctx, IWbemObjectSink* sink) {
    return static_cast<IWbemServices*>(object)->PutInstanceAsync(inst.Get(), flags, ctx, sink);
  });
}

HRESULT StubExecQueryAsync(IUnknown* object, CallReader& in, CallWriter&) {
  std::optional<CallerIdentity> client;
  if (!ReadIdentity(in, &client))
    return RPC_E_INVALID_DATA;
  ComBstr language, query;
  // Each string is attached at once, so that the later failure return frees whatever was already
  // read.
  language.Attach(in.Bstr());
  query.Attach(in.Bstr());
  LONG flags = in.I32();
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  return ServeAsync(in, client, [&](IWbemContext* ctx, IWbemObjectSink* sink) {
    return static_cast<IWbemServices*>(object)->ExecQueryAsync(language, query, flags, ctx, sink);
  });
}

HRESULT StubExecMethodAsync(IUnknown* object, CallReader& in, CallWriter&) {
  std::optional<CallerIdentity> client;
  if (!ReadIdentity(in, &client))
    return RPC_E_INVALID_DATA;
  ComBstr path, method;
  path.Attach(in.Bstr());
  method.Attach(in.Bstr());
  LONG flags = in.I32();
  ComPtr<IWbemClassObject> params;
  // The object is decoded only when the strings and flags were read well. A successful read may
  // still leave params null, which is how a method without input parameters arrives.
  HRESULT hr = in.ok() ? ReadClassObject(in, &params) : RPC_E_INVALID_DATA;
  if (FAILED(hr))
    return RPC_E_INVALID_DATA;
  return ServeAsync(in, client, [&](IWbemContext* ctx, IWbemObjectSink* sink) {
    return static_cast<IWbemServices*>(object)->ExecMethodAsync(path, method, flags, ctx,
                                                                params.Get(), sink);
  });
}

// Indexed by the ServicesMethod values: entry 1 answers kPutInstanceAsync, entry 4
// kExecQueryAsync. A new call needs its enum value and its entry at the same position, and a proxy
// that writes what the stub reads.
const StubMethod kServicesStub[] = {
    &StubPathAsync<&IWbemServices::GetObjectAsync>,
    &StubPutInstanceAsync,
    &StubPathAsync<&IWbemServices::DeleteInstanceAsync>,
    &StubPathAsync<&IWbemServices::CreateInstanceEnumAsync>,
    &StubExecQueryAsync,
    &StubExecMethodAsync,
};

// ---- IWbemObjectSink --------------------------------------------------------------------------

class ObjectSinkProxy : public InterfaceProxy<IWbemObjectSink> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
    // A count of zero is passed on, with or without an array. A null element inside the array is
    // legal too: WriteClassObject sends it as an absence marker and the receiver gets a null
    // pointer in the same place.
    if (count < 0 || (count > 0 && objects == nullptr))
      return WBEM_E_INVALID_PARAMETER;
    ProxyCall call = BeginCall(0);
    call.in().U32(static_cast<ULONG>(count));
    for (LONG i = 0; i < count; ++i) {
      // One object that cannot be written fails the whole batch before Invoke, so the remote sink
      // never receives a part of it.
      HRESULT hr = WriteClassObject(call.in(), objects[i]);
      if (FAILED(hr))
        return hr;
    }
    return call.Invoke();
  }
  HRESULT SetStatus(LONG flags, HRESULT result, BSTR param, IWbemClassObject* object) override {
    // The numbers 0 for Indicate and 1 for SetStatus are positions in kObjectSinkStub. The HRESULT
    // goes as a plain I32, and the object may be null.
    ProxyCall call = BeginCall(1);
    call.in().I32(flags);
    call.in().I32(result);
    call.in().Bstr(param);
    HRESULT hr = WriteClassObject(call.in(), object);
    if (FAILED(hr))
      return hr;
    return call.Invoke();
  }
};

HRESULT StubIndicate(IUnknown* object, CallReader& in, CallWriter&) {
  ULONG count = in.U32();
  if (!in.ok() || count > kMaxIndicated)
    return RPC_E_INVALID_DATA;
  // held owns the references, while raw is the bare pointer array that Indicate takes. Both live
  // until Indicate has returned; a sink that keeps an object longer must add its own reference, as
  // COM requires.
  std::vector<ComPtr<IWbemClassObject>> held;
  std::vector<IWbemClassObject*> raw;
  // The vectors grow with the objects actually decoded and are not sized from count. A frame that
  // claims a million objects but holds two fails at the third.
  for (ULONG i = 0; i < count; ++i) {
    ComPtr<IWbemClassObject> o;
    if (FAILED(ReadClassObject(in, &o)))
      return RPC_E_INVALID_DATA;
    // The pointer must be taken before the move on the next line, which hands the reference over
    // to held.
    raw.push_back(o.Get());
    held.push_back(std::move(o));
  }
  if (!in.AtEnd())
    return RPC_E_INVALID_DATA;
  return static_cast<IWbemObjectSink*>(object)->Indicate(static_cast<LONG>(count), raw.data());
}

HRESULT StubSetStatus(IUnknown* object, CallReader& in, CallWriter&) {
  LONG flags = in.I32();
  HRESULT result = in.I32();
  ComBstr param;
  param.Attach(in.Bstr());
  ComPtr<IWbemClassObject> extra;
  // The conditions run from left to right: the fixed fields must be good before the object is
  // read, and the end of the frame is tested only after the object.
  if (!in.ok() || FAILED(ReadClassObject(in, &extra)) || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  return static_cast<IWbemObjectSink*>(object)->SetStatus(flags, result, param, extra.Get());
}

const StubMethod kObjectSinkStub[] = {&StubIndicate, &StubSetStatus};

// ---- IWbemProviderInitSink and IWbemProviderInit ----------------------------------------------

class InitSinkProxy : public InterfaceProxy<IWbemProviderInitSink> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT SetStatus(LONG status, LONG flags) override {
    // The arguments are plain integers, so the generic Remote and Stub pair handles both sides; 0
    // is the position in kInitSinkStub.
    return Remote<&IWbemProviderInitSink::SetStatus>(0, status, flags);
  }
};

const StubMethod kInitSinkStub[] = {&platform::com::Stub<&IWbemProviderInitSink::SetStatus>};

class ProviderInitProxy : public InterfaceProxy<IWbemProviderInit> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT Initialize(LPWSTR user, LONG flags, LPWSTR nameSpace, LPWSTR locale, IWbemServices*,
                     IWbemContext* ctx, IWbemProviderInitSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // The IWbemServices argument is unnamed and not sent: the namespace's name stands in for it,
    // and StubInitialize makes its own connection from that text.
    ProxyCall call = BeginCall(0);
    WriteIdentity(call.in());
    call.in().WideText(user);
    call.in().I32(flags);
    call.in().WideText(nameSpace);
    call.in().WideText(locale);
    HRESULT hr = WriteContext(call.in(), ctx);
    if (SUCCEEDED(hr))
      hr = call.in().Interface(sink, IID_IWbemProviderInitSink);
    if (FAILED(hr))
      return hr;
    return call.Invoke();
  }
};

HRESULT StubInitialize(IUnknown* object, CallReader& in, CallWriter&) {
  std::optional<CallerIdentity> client;
  if (!ReadIdentity(in, &client))
    return RPC_E_INVALID_DATA;
  // A std::wstring cannot tell a null string from an empty one, so the reader reports null
  // separately. The flags let the provider receive exactly the null or empty argument that the
  // caller passed.
  bool user_null = false, ns_null = false, locale_null = false;
  std::wstring user = in.WideText(&user_null);
  LONG flags = in.I32();
  std::wstring name_space = in.WideText(&ns_null);
  std::wstring locale = in.WideText(&locale_null);
  ComPtr<IWbemContext> ctx;
  if (!in.ok() || FAILED(ReadContext(in, &ctx)))
    return RPC_E_INVALID_DATA;
  ComPtr<IWbemProviderInitSink> sink;
  HRESULT hr = in.Interface(IID_IWbemProviderInitSink, reinterpret_cast<void**>(&sink));
  if (FAILED(hr) || !in.ok() || !in.AtEnd())
    return RPC_E_INVALID_DATA;
  // The scope is opened before ConnectNamespace and not just before Initialize, so the connection
  // back to WMI is also made in the client's context.
  ClientScope scope(client);
  // Without a namespace the provider is told so (a null pointer) and decides for itself.
  ComPtr<IWbemServices> services;
  if (!ns_null)
    ConnectNamespace(platform::WideToUtf8(name_space), ctx.Get(), &services);
  // The string arguments point into the local wstrings and are good only during this call; a
  // provider that needs them later must copy them. A locale sent as null arrives as null and not
  // as L"".
  return static_cast<IWbemProviderInit*>(object)->Initialize(
      user_null ? nullptr : user.data(), flags, ns_null ? nullptr : name_space.data(),
      locale_null ? nullptr : locale.data(), services.Get(), ctx.Get(), sink.Get());
}

const StubMethod kProviderInitStub[] = {&StubInitialize};

// ---- IWmiProviderHost ---------------------------------------------------------------------------

class ProviderHostProxy : public InterfaceProxy<IWmiProviderHost> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT CreateProvider(REFCLSID clsid, IWbemProviderInit** provider) override {
    // 0 here and 1 below are positions in kProviderHostStub, so the table and these numbers must
    // change together.
    return Remote<&IWmiProviderHost::CreateProvider>(0, clsid, provider);
  }
  HRESULT GetProcessId(DWORD* pid) override {
    return Remote<&IWmiProviderHost::GetProcessId>(1, pid);
  }
};

const StubMethod kProviderHostStub[] = {&platform::com::Stub<&IWmiProviderHost::CreateProvider>,
                                        &platform::com::Stub<&IWmiProviderHost::GetProcessId>};

// N is deduced from the array itself, so the registered span always covers the whole table. The
// span only refers to the table, which is why the tables are namespace-scope constants that
// outlive this call.
template <class Interface, class Proxy, std::size_t N>
void Register(const StubMethod (&stub)[N]) {
  platform::com::RegisterMarshaller({&platform::com::IidOf<Interface>(),
                                     &platform::com::MakeProxy<Proxy>,
                                     std::span<const StubMethod>(stub, N)});
}

}  // namespace

void RegisterRemoteInterfaces() {
  // C++ runs the initializer of a local static once, even when several threads arrive together.
  // The load-time call below and explicit calls can therefore both happen without registering
  // twice.
  static const bool registered = [] {
    Register<IWbemServices, ServicesProxy>(kServicesStub);
    Register<IWbemObjectSink, ObjectSinkProxy>(kObjectSinkStub);
    Register<IWbemProviderInitSink, InitSinkProxy>(kInitSinkStub);
    Register<IWbemProviderInit, ProviderInitProxy>(kProviderInitStub);
    Register<IWmiProviderHost, ProviderHostProxy>(kProviderHostStub);
    return true;
  }();
  (void)registered;
}

}  // namespace platform::wmi::remote

namespace {
// Loading the library registers the marshallers, so that a process that only links it (a
// provider's program) has them before its first call.
[[maybe_unused]] const bool wendrel_wmi_remote_registered = [] {
  // This runs during static initialization, before main in a program that links the library.
  // RegisterMarshaller must therefore work that early, without relying on set-up done in main.
  platform::wmi::remote::RegisterRemoteInterfaces();
  return true;
}();
}  // namespace
