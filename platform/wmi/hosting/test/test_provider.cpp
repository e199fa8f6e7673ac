// The test provider object.
#include "test_provider.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/security.h"
#include "platform/com/server.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/wmi/wbemcli.h"

namespace wmi_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Serves a small list of named items through the asynchronous calls of IWbemServices, as the
// provider that the hosting tests load. Initialize has to come first, because it stores the
// namespace pointer through which items and method results get their class definitions. An
// ordinary call sends its objects with Indicate and ends with SetStatus before returning, while
// some errors are given as the return value instead. Calls may overlap, so one mutex guards the
// list and the held sinks. Items carry the process, object number and caller that served them, and
// a few methods stall or crash on purpose.
struct Item {
  std::string name;
  LONG size;
};

// The Name key of a path such as Class.Name="beta".
std::string NameOf(const std::string& path) {
  // For Class.Name="beta" the match is at 6, and the six characters of Name=" put the value at 12.
  // The closing quote is at 16, so the length is 16 - 6 - 6 = 4. Without a match or a closing
  // quote the result is empty.
  std::size_t at = path.find("Name=\"");
  if (at == std::string::npos)
    return {};
  std::size_t end = path.find('"', at + 6);
  return end == std::string::npos ? std::string() : path.substr(at + 6, end - at - 6);
}

// Cuts at the first dot or equals sign, so Class.Name="beta" gives Class. A plain class name has
// neither and comes back whole, as happens for static method calls.
std::string ClassOf(const std::string& path) {
  return path.substr(0, path.find_first_of(".="));
}

// The type argument 0 leaves the property's type as the class declares it.
HRESULT PutString(IWbemClassObject* o, const wchar_t* name, const std::string& value) {
  ComVariant v(platform::Utf8ToWide(value));
  return o->Put(name, 0, &v, 0);
}

// Also serves the uint32 properties, since WMI carries those in a VT_I4 variant.
HRESULT PutLong(IWbemClassObject* o, const wchar_t* name, LONG value) {
  ComVariant v(value);
  return o->Put(name, 0, &v, 0);
}

// One object takes both the initialisation and the service calls, so what Initialize stores is at
// hand for the later ones.
class TestProvider : public IWbemProviderInit, public IWbemServices {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemServices>,
                                                 platform::com::Entry<IWbemProviderInit>>;

  // The counter is raised before it is read, so the first object in a process gets 1. The tests
  // rely on that number and on these three names and sizes.
  TestProvider() : items_{{"alpha", 1}, {"beta", 2}, {"gamma", 3}}, serial_(++made_) {}

  // IWbemProviderInit
  HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext* ctx,
                     IWbemProviderInitSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComVariant fail;
    // FailInit counts by its presence, whatever its value. The failure goes to the sink while the
    // call itself succeeds, and namespace_ stays empty, so a later MakeItem would fail as well.
    if (ns == nullptr || (ctx != nullptr && SUCCEEDED(ctx->GetValue(L"FailInit", 0, &fail)))) {
      sink->SetStatus(WBEM_E_FAILED, 0);
      return WBEM_S_NO_ERROR;
    }
    namespace_ = ns;
    sink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }

  // IWbemServices: the asynchronous calls a provider serves.
  HRESULT CreateInstanceEnumAsync(const BSTR cls, LONG, IWbemContext* ctx,
                                  IWbemObjectSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::vector<Item> items;
    {
      // Only the copy is made under the lock. MakeItem calls back into WMI, and holding the mutex
      // during that would stall other calls on the list.
      std::lock_guard<std::mutex> guard(mutex_);
      items = items_;
    }
    for (const Item& item : items) {
      ComPtr<IWbemClassObject> inst;
      HRESULT hr = MakeItem(cls, item, ctx, inst);
      if (FAILED(hr))
        return hr;
      IWbemClassObject* raw = inst.Get();
      // The sink only borrows the pointer: inst releases its reference at the end of this pass, so
      // a sink that keeps the object needs a reference of its own.
      sink->Indicate(1, &raw);
    }
    return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  }

  HRESULT GetObjectAsync(const BSTR path, LONG, IWbemContext* ctx, IWbemObjectSink* sink) override {
    if (sink == nullptr || path == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string text = platform::com::Utf8FromBstr(path);
    std::string name = NameOf(text);
    std::optional<Item> found;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const Item& item : items_) {
        if (item.name == name)
          found = item;
      }
    }
    // A missing item is a completed call with an error status, not a failed return value.
    if (!found)
      return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr);
    // The class comes from the path because the same provider code serves more than one class.
    ComBstr cls = ComBstr::FromUtf8(ClassOf(text));
    ComPtr<IWbemClassObject> inst;
    HRESULT hr = MakeItem(cls, *found, ctx, inst);
    if (FAILED(hr))
      return hr;
    IWbemClassObject* raw = inst.Get();
    sink->Indicate(1, &raw);
    return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  }

  HRESULT PutInstanceAsync(IWbemClassObject* inst, LONG, IWbemContext*,
                           IWbemObjectSink* sink) override {
    if (sink == nullptr || inst == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComVariant name, size;
    // Name identifies the item, so an instance with a null or non-string Name is refused before
    // the list is touched.
    if (FAILED(inst->Get(L"Name", 0, &name, nullptr, nullptr)) || name.vt != VT_BSTR)
      return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_ILLEGAL_NULL, nullptr, nullptr);
    inst->Get(L"Size", 0, &size, nullptr, nullptr);
    // A Size that is not VT_I4, such as one left null, is stored as 0.
    Item item{platform::com::Utf8FromBstr(name.bstrVal), size.vt == VT_I4 ? size.lVal : 0};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      items_.push_back(item);
    }
    return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  }

  HRESULT DeleteInstanceAsync(const BSTR path, LONG, IWbemContext*,
                              IWbemObjectSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = NameOf(platform::com::Utf8FromBstr(path));
    HRESULT status = WBEM_E_NOT_FOUND;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->name == name) {
          // Erasing invalidates the iterator, so the loop must be left straight away.
          items_.erase(it);
          status = WBEM_S_NO_ERROR;
          break;
        }
      }
    }
    return sink->SetStatus(WBEM_STATUS_COMPLETE, status, nullptr, nullptr);
  }

  HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG, IWbemContext* ctx,
                          IWbemClassObject* in, IWbemObjectSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = platform::com::Utf8FromBstr(method);
    if (name == "Hang") {
      // Accepted, and never completed.
      std::lock_guard<std::mutex> guard(mutex_);
      // Holding a reference keeps the sink alive for as long as this object, so the caller sees
      // neither a completion nor a release. Returning success then leaves the call open.
      held_.push_back(sink);
      return WBEM_S_NO_ERROR;
    }
    // Ends the whole process with SIGABRT, and with it every other call being served there.
    if (name == "Crash")
      std::abort();
    if (name == "Block") {
      // Completes late, and without calling WMI: wmid may have gone meanwhile.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    LONG result = 0;
    if (name == "Scale") {
      ComVariant item, factor;
      // Both parameters must be present. Factor may arrive in another variant type and is
      // converted, but Name must already be a string.
      if (in == nullptr || FAILED(in->Get(L"Name", 0, &item, nullptr, nullptr)) ||
          FAILED(in->Get(L"Factor", 0, &factor, nullptr, nullptr)) || item.vt != VT_BSTR ||
          factor.ChangeType(VT_I4) != S_OK) {
        return WBEM_E_INVALID_METHOD_PARAMETERS;
      }
      std::string wanted = platform::com::Utf8FromBstr(item.bstrVal);
      // This lock ends with the Scale branch, so the callbacks into WMI further down run without
      // it.
      std::lock_guard<std::mutex> guard(mutex_);
      bool found = false;
      for (const Item& i : items_) {
        if (i.name == wanted) {
          // For gamma with a factor of 7 this is 3 * 7 = 21.
          result = i.size * factor.lVal;
          found = true;
        }
      }
      if (!found)
        return WBEM_E_NOT_FOUND;
    } else if (name == "WhoAmI") {
      // Stays -1 if impersonation fails or the thread has no identity to read, so a failure cannot
      // pass for a real uid.
      result = -1;
      if (SUCCEEDED(CoImpersonateClient())) {
        if (auto id = platform::ThreadIdentity())
          result = static_cast<LONG>(id->uid);
        // Runs whether or not an identity was found; otherwise the thread would go on working as
        // the caller.
        CoRevertToSelf();
      }
    } else {
      return WBEM_E_INVALID_METHOD;
    }
    ComPtr<IWbemClassObject> cls, out_signature, out;
    ComBstr class_name = ComBstr::FromUtf8(ClassOf(platform::com::Utf8FromBstr(path)));
    // The result object is shaped by the class itself: fetch the class, take the method's out
    // signature, and spawn an instance of it. A method without out parameters has no signature to
    // spawn from and ends in WBEM_E_FAILED below.
    HRESULT hr = namespace_->GetObject(class_name, 0, ctx, &cls, nullptr);
    if (SUCCEEDED(hr))
      hr = cls->GetMethod(platform::Utf8ToWide(name).c_str(), 0, nullptr, &out_signature);
    if (SUCCEEDED(hr) && out_signature)
      hr = out_signature->SpawnInstance(0, &out);
    if (FAILED(hr) || !out)
      return FAILED(hr) ? hr : WBEM_E_FAILED;
    PutLong(out.Get(), L"Result", result);
    PutLong(out.Get(), L"ReturnValue", 0);
    IWbemClassObject* raw = out.Get();
    HRESULT indicated = sink->Indicate(1, &raw);
    // The result of Indicate becomes the final status, so a failed delivery is not reported as
    // success.
    return sink->SetStatus(WBEM_STATUS_COMPLETE, indicated, nullptr, nullptr);
  }

  // With queries refused here, the ones the tests make have to be met by enumerating the items and
  // filtering them outside the provider.
  HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  // What a provider does not serve.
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
  HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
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

 private:
  // Builds an instance of the class the caller asked for, fetched afresh through the stored
  // namespace, and hence fails if Initialize has not succeeded.
  HRESULT MakeItem(const BSTR cls, const Item& item, IWbemContext* ctx,
                   ComPtr<IWbemClassObject>& out) {
    if (!namespace_)
      return WBEM_E_FAILED;
    ComPtr<IWbemClassObject> cls_object;
    HRESULT hr = namespace_->GetObject(cls, 0, ctx, &cls_object, nullptr);
    if (FAILED(hr))
      return hr;
    hr = cls_object->SpawnInstance(0, out.GetAddressOf());
    if (FAILED(hr))
      return hr;
    IWbemClassObject* o = out.Get();
    PutString(o, L"Name", item.name);
    PutLong(o, L"Size", item.size);
    PutLong(o, L"ProviderPid", static_cast<LONG>(::getpid()));
    PutLong(o, L"ProviderObject", serial_);
    // Without a known caller CallerPid is left unset rather than given a made-up number.
    if (const platform::com::CallerIdentity* caller = platform::com::CurrentCaller())
      PutLong(o, L"CallerPid", static_cast<LONG>(caller->pid));
    ComVariant probe;
    // Seen is set only from a string Probe, so a call without context values leaves it absent,
    // which the tests check.
    if (ctx != nullptr && SUCCEEDED(ctx->GetValue(L"Probe", 0, &probe)) && probe.vt == VT_BSTR)
      o->Put(L"Seen", 0, &probe, 0);
    return WBEM_S_NO_ERROR;
  }

  // Guards items_ and held_.
  std::mutex mutex_;
  std::vector<Item> items_;
  ComPtr<IWbemServices> namespace_;
  std::vector<ComPtr<IWbemObjectSink>> held_;
  const LONG serial_;
  // Shared by all objects in the process, and atomic because several may be constructed at the
  // same time.
  static inline std::atomic<LONG> made_{0};
};

}  // namespace

// Lies outside the unnamed namespace so that code in other source files can create the provider
// without seeing its class. The riid selects the interface returned in out.
long CreateTestProvider(const GUID& riid, void** out) {
  return platform::com::ComObject<TestProvider>::Create(riid, out);
}

}  // namespace wmi_test
