// The stand-in provider of CKWO_TestManager; its state lives in the registry.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers_testing/FakeTestManagerProvider.h"
#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi/wbemcli.h"

namespace {

using handlers::testing::kFakeTestManagerKey;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;
using platform::registry::Key;

// Creates the key when it is absent, so listing or counting below a key that was never written
// works on an empty one. An empty name means the top key itself; "Tests" means the key Tests below
// it.
Key OpenKey(const std::string& sub_key) {
  Key root, key;
  if (Key::OpenRoot(platform::registry::Root::LocalMachine, root) == ERROR_SUCCESS)
    root.Create(std::string(kFakeTestManagerKey) + (sub_key.empty() ? "" : "\\" + sub_key),
                KEY_ALL_ACCESS, key);
  return key;
}

// Reads a property as text whatever its type: a numeric 2 becomes "2". A missing object, a failed
// read, a NULL value or one that cannot be converted gives an empty string.
std::string Text(IWbemClassObject* object, const wchar_t* name) {
  ComVariant value, text;
  if (object == nullptr || FAILED(object->Get(name, 0, &value, nullptr, nullptr)) ||
      value.vt == VT_NULL || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) {
    return {};
  }
  return platform::com::Utf8FromBstr(text.bstrVal);
}

// The ID key of a path such as CKWO_TestManager.ID=256; 0 when it has none.
LONG IdOfPath(const std::string& path) {
  std::size_t at = path.find("ID=");
  if (at == std::string::npos)
    return 0;
  std::string digits;
  // Quotes are skipped, so ID=256 and ID="256" both give 256. The first other character that is
  // not a digit ends the number.
  for (std::size_t i = at + 3; i < path.size(); ++i) {
    if (path[i] >= '0' && path[i] <= '9')
      digits += path[i];
    else if (path[i] != '"')
      break;
  }
  return digits.empty() ? 0 : std::stol(digits);
}

// The next free number below a key, counting its sub-keys.
std::string NextEntry(const std::string& sub_key) {
  // With sub-keys 0, 1 and 2 the answer is "3". The caller must create that key before asking
  // again, or it gets the same number twice; ExecMethodAsync does both under its lock.
  std::vector<std::string> names;
  OpenKey(sub_key).SubKeyNames(names);
  return std::to_string(names.size());
}

// Initialize must come first, because it supplies the namespace from which the other calls fetch
// the class definition. Instances are built afresh from the registry at each request and nothing
// is cached, so a test process that deletes a key below Tests changes the next answer.
class FakeTestManagerProvider : public IWbemProviderInit, public IWbemServices {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemServices>,
                                                 platform::com::Entry<IWbemProviderInit>>;

  HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* ns, IWbemContext*,
                     IWbemProviderInitSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    namespace_ = ns;
    // A missing namespace is reported through the sink, while the call itself still returns
    // success.
    sink->SetStatus(ns != nullptr ? WBEM_S_INITIALIZED : WBEM_E_FAILED, 0);
    return WBEM_S_NO_ERROR;
  }

  HRESULT CreateInstanceEnumAsync(const BSTR cls, LONG, IWbemContext* ctx,
                                  IWbemObjectSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::vector<std::string> ids;
    OpenKey("Tests").SubKeyNames(ids);
    // The sub-key names are the decimal ids, so nothing but numbers may be put below Tests. A test
    // whose key vanishes between the listing and MakeTest is simply left out.
    for (const std::string& id : ids) {
      ComPtr<IWbemClassObject> inst;
      if (SUCCEEDED(MakeTest(cls, std::stol(id), ctx, inst))) {
        IWbemClassObject* raw = inst.Get();
        sink->Indicate(1, &raw);
      }
    }
    return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  }

  HRESULT GetObjectAsync(const BSTR path, LONG, IWbemContext* ctx, IWbemObjectSink* sink) override {
    if (sink == nullptr || path == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string text = platform::com::Utf8FromBstr(path);
    // The class name is what stands before the first dot: CKWO_TestManager.ID=256 gives
    // CKWO_TestManager here and 256 from IdOfPath.
    ComBstr cls = ComBstr::FromUtf8(text.substr(0, text.find('.')));
    ComPtr<IWbemClassObject> inst;
    // Whatever made MakeTest fail, the client hears "not found", and it hears it through the sink.
    if (FAILED(MakeTest(cls, IdOfPath(text), ctx, inst)))
      return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr);
    IWbemClassObject* raw = inst.Get();
    sink->Indicate(1, &raw);
    return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  }

  // A start the test holds, as a service that takes long to start a program.
  static void HoldWhileAsked() {
    DWORD hold = 0;
    // A missing value means no hold, so a test that never sets HoldStarts is not delayed.
    if (OpenKey("").GetDword("HoldStarts", hold) != ERROR_SUCCESS || hold == 0)
      return;
    Key top = OpenKey("");
    DWORD held = 0;
    top.GetDword("HeldStarts", held);
    // Raised before the wait begins, so a test can watch this value to learn that a start is now
    // being held.
    top.SetDword("HeldStarts", held + 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The value is read anew about every 20 milliseconds, since it is another process that lifts
    // the hold, by setting it to 0 or deleting it.
    while (OpenKey("").GetDword("HoldStarts", hold) == ERROR_SUCCESS && hold != 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        // The hold ends by itself only once; the test sees that nobody let it go.
        OpenKey("").SetDword("HoldStarts", 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG, IWbemContext* ctx,
                          IWbemClassObject* in, IWbemObjectSink* sink) override {
    if (sink == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // Held for the whole call, because numbering an entry and then creating it, and reading a
    // counter and then raising it, must not mix with another call. A held start therefore also
    // keeps later method calls on this object waiting.
    std::lock_guard lock(mutex_);
    const std::string name = platform::com::Utf8FromBstr(method);
    const std::string target = platform::com::Utf8FromBstr(path);
    LONG id = 0;
    if (name == "Start") {
      // Waits before anything is read or written: during the hold neither Tests nor Starts shows
      // this start, and a FailStartsOf set meanwhile still applies to it.
      HoldWhileAsked();
      const std::string test = Text(in, L"TestName");
      std::string refused;
      OpenKey("").GetString("FailStartsOf", refused);
      if (test != refused) {
        // Used for the first start, before NextId is stored. The ids then run 256, 512, 768, and
        // since the counter lives in the registry the numbering goes on if the module is loaded
        // again.
        DWORD next = 0x100;
        Key top = OpenKey("");
        top.GetDword("NextId", next);
        top.SetDword("NextId", next + 0x100);
        id = static_cast<LONG>(next);
        // The key's name is the id in decimal, such as Tests\256, which is the form that MakeTest,
        // the enumeration and Stop rely on.
        Key managed = OpenKey("Tests\\" + std::to_string(id));
        managed.SetString("TestName", test);
        managed.SetString("CommandLine", Text(in, L"CommandLine"));
        managed.SetString("Mode", Text(in, L"Mode"));
      }
      // Written for refused starts too; their id is still 0 here.
      Key start = OpenKey("Starts\\" + NextEntry("Starts"));
      start.SetString("TestName", test);
      start.SetString("CommandLine", Text(in, L"CommandLine"));
      start.SetString("Mode", Text(in, L"Mode"));
      start.SetDword("ID", static_cast<DWORD>(id));
      ComVariant suite;
      // The suite is no parameter of the method but travels in the call context. The value is left
      // out of the record when the context has none or it is not a string.
      if (ctx != nullptr && SUCCEEDED(ctx->GetValue(L"TestSuite", 0, &suite)) &&
          suite.vt == VT_BSTR) {
        start.SetString("TestSuite", platform::com::Utf8FromBstr(suite.bstrVal));
      }
      // Written last: a reader takes only whole records, never one still being written.
      start.SetDword("Complete", 1);
      // The refusal is reported only after its record is complete, and without any out parameters.
      if (id == 0)
        return sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_FAILED, nullptr, nullptr);
    } else if (name == "Stop" || name == "Pause" || name == "Resume") {
      // These methods act on one instance, so the id comes from the object path and not from the
      // in parameters.
      id = IdOfPath(target);
      Key command = OpenKey("Commands\\" + NextEntry("Commands"));
      command.SetString("Method", name);
      command.SetDword("ID", static_cast<DWORD>(id));
      // Deleting the key is what ends the test: enumeration and GetObjectAsync no longer find it.
      // Pause and Resume are only recorded.
      if (name == "Stop")
        OpenKey("Tests").DeleteKey(std::to_string(id));
    } else if (name == "Cleanup") {
      // Cleanup is merely counted; the managed tests stay.
      Key top = OpenKey("");
      DWORD count = 0;
      top.GetDword("Cleanups", count);
      top.SetDword("Cleanups", count + 1);
    } else {
      // Turned down by the return value alone; the sink receives nothing for an unknown method.
      return WBEM_E_INVALID_METHOD;
    }
    // The answer is an instance of the method's out signature, taken from the class definition in
    // the namespace. If that cannot be had, the caller gets an error although the changes made in
    // the registry above remain.
    ComPtr<IWbemClassObject> cls, out_signature, out;
    ComBstr class_name = ComBstr::FromUtf8("CKWO_TestManager");
    HRESULT hr = namespace_->GetObject(class_name, 0, ctx, &cls, nullptr);
    if (SUCCEEDED(hr))
      hr = cls->GetMethod(platform::Utf8ToWide(name).c_str(), 0, nullptr, &out_signature);
    if (SUCCEEDED(hr) && out_signature)
      hr = out_signature->SpawnInstance(0, &out);
    if (FAILED(hr) || !out)
      return sink->SetStatus(WBEM_STATUS_COMPLETE, FAILED(hr) ? hr : WBEM_E_FAILED, nullptr,
                             nullptr);
    if (name == "Start") {
      // Only Start hands back an id, and it is the one its record holds.
      ComVariant value(id);
      out->Put(L"ID", 0, &value, 0);
    }
    ComVariant done(true);
    out->Put(L"ReturnValue", 0, &done, 0);
    IWbemClassObject* raw = out.Get();
    // The sink's answer to the delivery becomes the final status, so a result that could not be
    // delivered does not end as a success.
    HRESULT indicated = sink->Indicate(1, &raw);
    return sink->SetStatus(WBEM_STATUS_COMPLETE, indicated, nullptr, nullptr);
  }

  // Queries are turned down, and so are all writes and the synchronous forms below. Only
  // enumeration, fetching by path and method calls, each in its asynchronous form, do any work.
  HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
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
  // Builds the instance of one managed test from its key. The key is opened and not created,
  // because OpenKey would bring a test that has left back into the list.
  HRESULT MakeTest(const BSTR cls, LONG id, IWbemContext* ctx, ComPtr<IWbemClassObject>& out) {
    Key root, test;
    if (Key::OpenRoot(platform::registry::Root::LocalMachine, root) != ERROR_SUCCESS ||
        root.Open(std::string(kFakeTestManagerKey) + "\\Tests\\" + std::to_string(id), KEY_READ,
                  test) != ERROR_SUCCESS) {
      return WBEM_E_NOT_FOUND;
    }
    ComPtr<IWbemClassObject> class_object;
    HRESULT hr = namespace_->GetObject(cls, 0, ctx, &class_object, nullptr);
    if (FAILED(hr))
      return hr;
    // The instance is spawned from the class the caller named, so it carries the properties which
    // the schema in the namespace declares.
    hr = class_object->SpawnInstance(0, out.GetAddressOf());
    if (FAILED(hr))
      return hr;
    ComVariant key(id);
    out->Put(L"ID", 0, &key, 0);
    // The registry values bear the same names as the properties, so one name serves for both.
    for (const wchar_t* name : {L"TestName", L"CommandLine"}) {
      std::string text;
      test.GetString(platform::WideToUtf8(name), text);
      ComVariant value(platform::Utf8ToWide(text));
      out->Put(name, 0, &value, 0);
    }
    std::string mode;
    test.GetString("Mode", mode);
    // Start stored the mode as text, while the property is set as a number: "2" becomes 2, and
    // text that does not begin with a number becomes 0.
    ComVariant mode_value(static_cast<LONG>(std::atol(mode.c_str())));
    out->Put(L"Mode", 0, &mode_value, 0);
    return WBEM_S_NO_ERROR;
  }

  // Taken by ExecMethodAsync alone; enumeration and fetching read the registry without it, so a
  // held start does not block them.
  std::mutex mutex_;
  // Set by Initialize and used to look up class definitions.
  ComPtr<IWbemServices> namespace_;
};

// Ties the CLSID that the schema registers to the class above; DllGetClassObject searches this
// table.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<FakeTestManagerProvider>(handlers::testing::CLSID_TestManagerProvider),
};

}  // namespace

// The entry point through which COM asks a loaded module for the class factory of a CLSID.
WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, out);
}

// COM asks this before it unloads the module.
WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}
