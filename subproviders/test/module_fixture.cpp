// The machine of the subprovider module tests.
#include "module_fixture.h"

#include <filesystem>
#include <fstream>

#include "cclib/IComponentInit.h"
#include "platform/com/bstr.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/com/server.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/xml.h"

namespace subproviders_test {

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// Hands out one object of the test for every activation.
class ObjectFactory : public IClassFactory {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IClassFactory>>;
  // Has to run before the first activation, because CreateInstance goes straight to object_.
  // RegisterObject therefore calls it before it registers the factory.
  void Set(IUnknown* object) { object_ = object; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // COM wants the out pointer null on every failure, so it is cleared before the aggregation
    // check can return.
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    // The object already exists when it is asked for, so it can no longer take an outer unknown.
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    // Each activation gets the same object, so a test can look at its own instance to see what the
    // module did with it. QueryInterface adds the caller's reference and refuses an interface the
    // object lacks.
    return object_->QueryInterface(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ComPtr<IUnknown> object_;
};

// Opens the key or creates it, so even a read through MachineDword leaves the key behind. The
// caller closes the handle.
HKEY CreateKey(const char* key) {
  HKEY handle = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  return handle;
}

// The provider's call is an argument here, so it has returned before the sink is read. Nothing
// waits: a status or object sent later is not in the result.
CallResult Collect(HRESULT returned, RecordingSink* sink) {
  return {returned, sink->Statuses(), sink->Objects()};
}

}  // namespace

// The group equal to `uid` goes into gid alone. CallerOf(1000, {27}) gives uid 1000, gid 1000 and
// groups {27}, so a check that reads only `groups` does not see 1000.
platform::com::CallerIdentity CallerOf(uid_t uid, std::vector<gid_t> groups) {
  platform::com::CallerIdentity caller;
  caller.pid = 1;
  caller.uid = uid;
  caller.gid = uid;
  caller.groups = std::move(groups);
  caller.impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
  return caller;
}

// The type tag and the member written must agree, so both are set by hand: a VT_I2 is read back
// from iVal.
ComVariant Short(SHORT value) {
  ComVariant v;
  v.vt = VT_I2;
  v.iVal = value;
  return v;
}

ComVariant Long(LONG value) {
  return ComVariant(value);
}

ComVariant Text(const char* text) {
  return ComVariant(platform::Utf8ToWide(text));
}

// Each call gets a fresh sink, so the statuses of one call never mix with those of another.
CallResult Enumerate(IWbemServices* subprovider, const char* cls) {
  auto sink = NewSink();
  ComBstr name = ComBstr::FromUtf8(cls);
  return Collect(subprovider->CreateInstanceEnumAsync(name, 0, nullptr, sink.Get()), sink.Get());
}

// `path` is a WMI object path, in the form StateOf builds: CKwo_SingleTest.ID=5.
CallResult GetObjectOf(IWbemServices* subprovider, const char* path) {
  auto sink = NewSink();
  ComBstr text = ComBstr::FromUtf8(path);
  return Collect(subprovider->GetObjectAsync(text, 0, nullptr, sink.Get()), sink.Get());
}

// A null `in` is passed on as it is, for methods without in-parameters. ExecMethodAsync takes the
// context before the in-parameters, the reverse of this helper's order.
CallResult ExecMethod(IWbemServices* subprovider, const char* path, const char* method,
                      IWbemClassObject* in, IWbemContext* context) {
  auto sink = NewSink();
  ComBstr text = ComBstr::FromUtf8(path);
  ComBstr name = ComBstr::FromUtf8(method);
  return Collect(subprovider->ExecMethodAsync(text, name, 0, context, in, sink.Get()), sink.Get());
}

void ModuleTest::SetUp() {
  WmiMachineTest::SetUp();
  // A failed ASSERT in the base's SetUp only leaves that function, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure())
    return;
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  // The folder must exist before WriteFeatureList is called, as an ofstream creates files but no
  // folders. DependencyTables has to name this same folder.
  std::filesystem::path tables = machine_root() / "Features";
  std::filesystem::create_directories(tables);
  SetMachineString("SOFTWARE\\Norvane\\Common", "DependencyTables", tables.string());
  SetMachineString("SOFTWARE\\Norvane\\Common", "ComponentRoot",
                   (machine_root() / "Components").string());
}

// The class objects are revoked first, while this thread is still in its COM apartment. After a
// SetUp that ended early the list is empty and the loop does nothing.
void ModuleTest::TearDown() {
  for (DWORD cookie : cookies_)
    CoRevokeClassObject(cookie);
  cookies_.clear();
  WmiMachineTest::TearDown();
}

void ModuleTest::SetMachineString(const char* key, const char* name, const std::string& value) {
  HKEY handle = CreateKey(key);
  // The size of a REG_SZ counts the terminating zero: "abc" is written as 4 bytes.
  EXPECT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void ModuleTest::SetMachineDword(const char* key, const char* name, DWORD value) {
  HKEY handle = CreateKey(key);
  EXPECT_EQ(RegSetValueExA(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// The result of the query is not looked at: a missing value leaves the preset 0xFFFFFFFF, which is
// what the caller gets. A stored 0xFFFFFFFF cannot be told from a missing one.
DWORD ModuleTest::MachineDword(const char* key, const char* name) {
  HKEY handle = CreateKey(key);
  DWORD value = 0xFFFFFFFFu, size = sizeof value, type = 0;
  RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(handle);
  return value;
}

// The module is loaded only for this call. What stays is its registration, through which
// MakeSubprovider's activation finds it again.
void ModuleTest::RegisterModule(const char* path) {
  HMODULE module = LoadLibraryA(path);
  ASSERT_NE(module, nullptr) << path;
  auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(), S_OK);
  FreeLibrary(module);
}

void ModuleTest::WriteFeatureList(const std::string& module,
                                  const std::vector<Dependency>& dependencies) {
  // These are the three constants MakeSubprovider passes to Initialize, so the subprovider's
  // feature context matches this file.
  WriteFeatureList(kFeature, kFeatureVersion, kContext, module, dependencies);
}

// The arguments go into the XML unescaped, so they must not contain &, < or a double quote.
void ModuleTest::WriteFeatureList(const std::string& feature, const std::string& version,
                                  const std::string& context, const std::string& module,
                                  const std::vector<Dependency>& dependencies) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<features>\n<feature name=\"" +
                    feature + "\" version=\"" + version + "\">\n<context name=\"" + context +
                    "\">\n<assemblyIdentity name=\"" + module +
                    "\" version=\"*\">\n<dependencies>\n";
  for (const Dependency& d : dependencies) {
    xml += "<assemblyIdentity name=\"" + d.name + "\" version=\"1.0\" progID=\"" + d.progId +
           "\" versionIndependentProgID=\"" + d.viProgId + "\"/>\n";
  }
  xml += "</dependencies>\n</assemblyIdentity>\n</context>\n</feature>\n</features>\n";
  // The default names give QEV.Test_1.00.xml. A second call with the same feature and version
  // replaces the file, so it holds the entry of one module only.
  std::ofstream file(machine_root() / "Features" / (feature + "_" + version + ".xml"));
  file << xml;
}

void ModuleTest::RegisterObject(IUnknown* object, const CLSID& clsid, const char* progId,
                                const char* viProgId, DWORD context) {
  ComObject<ObjectFactory>* factory = nullptr;
  ASSERT_EQ(ComObject<ObjectFactory>::CreateObject(&factory), S_OK);
  factory->Set(object);
  // A fatal failure in there returns to this point, so the reference below is still released.
  // After that the class registration keeps the factory alive until TearDown revokes it.
  RegisterFactory(factory, clsid, progId, viProgId, context);
  factory->Release();
}

void ModuleTest::RegisterFactory(IClassFactory* factory, const CLSID& clsid, const char* progId,
                                 const char* viProgId, DWORD context) {
  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = "A component of the tests";
  reg.prog_id = progId;
  reg.version_independent_prog_id = viProgId;
  // Nothing here creates none.so. This entry serves the lookup of the ProgIDs, while activations
  // are met by the class object registered below.
  ASSERT_EQ(platform::com::RegisterInprocServer(reg, (machine_root() / "none.so").string()), S_OK);
  DWORD cookie = 0;
  // With REGCLS_MULTIPLEUSE one registration serves any number of activations. `context` must
  // cover the CLSCTX the module asks for, or COM does not find this factory.
  EXPECT_EQ(CoRegisterClassObject(clsid, factory, context, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  cookies_.push_back(cookie);
}

// The feature context is given before the namespace, through two interfaces of one object. Only a
// failed creation returns null; later failures are recorded and the object is still returned.
ComPtr<IWbemServices> ModuleTest::MakeSubprovider(const CLSID& clsid) {
  ComPtr<IWbemProviderInit> init;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit,
                             reinterpret_cast<void**>(&init)),
            S_OK);
  if (!init)
    return nullptr;
  ComPtr<IComponentInit> component;
  EXPECT_EQ(init.As(&component), S_OK);
  // Starts at 0, so a subprovider that returns S_OK without setting it fails the check below.
  SHORT initialized = 0;
  ComBstr name = ComBstr::FromUtf8(kFeature), version = ComBstr::FromUtf8(kFeatureVersion),
          context = ComBstr::FromUtf8(kContext);
  EXPECT_EQ(component->Initialize(name, version, context, &initialized), S_OK);
  EXPECT_EQ(initialized, 1) << "the subprovider takes the feature context";
  ComPtr<IWbemServices> ns = Services();
  auto sink = NewInitSink();
  EXPECT_EQ(init->Initialize(nullptr, 0, const_cast<wchar_t*>(L"root\\QEVV1"), nullptr, ns.Get(),
                             nullptr, sink.Get()),
            WBEM_S_NO_ERROR);
  // Read right after Initialize returns, so the subprovider must have reported exactly one status
  // by then.
  EXPECT_EQ(sink->Statuses(), std::vector<LONG>{WBEM_S_NO_ERROR});
  ComPtr<IWbemServices> services;
  EXPECT_EQ(init.As(&services), S_OK);
  return services;
}

// Goes from the class definition to the method's in-signature and spawns an instance of that. WMI
// gives no signature for a method without in-parameters, so call this only for methods that have
// some.
ComPtr<IWbemClassObject> ModuleTest::Parameters(
    const char* cls, const char* method,
    const std::vector<std::pair<const char*, ComVariant>>& values) {
  ComPtr<IWbemServices> ns = Services();
  ComPtr<IWbemClassObject> definition, signature, in;
  ComBstr name = ComBstr::FromUtf8(cls);
  EXPECT_EQ(ns->GetObject(name, 0, nullptr, &definition, nullptr), WBEM_S_NO_ERROR);
  std::wstring method_name = platform::Utf8ToWide(method);
  EXPECT_EQ(definition->GetMethod(method_name.c_str(), 0, &signature, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(signature->SpawnInstance(0, &in), WBEM_S_NO_ERROR);
  for (const auto& [property, value] : values) {
    std::wstring wide = platform::Utf8ToWide(property);
    // Put takes a non-const VARIANT, hence the copy. Its type must suit the property's CIM type; a
    // refusal is reported with the property's name.
    ComVariant copy(value);
    EXPECT_EQ(in->Put(wide.c_str(), 0, &copy, 0), WBEM_S_NO_ERROR) << property;
  }
  return in;
}

// Opens a session of its own, so the record reaches the service without passing through the
// subprovider under test.
void ModuleTest::PutSingleTest(int id, const char* name, int state) {
  std::unique_ptr<platform::wmi::Session> session;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Instance test;
  test.className = "CKwo_SingleTest";
  test.Set("ID", platform::wmi::Value::Signed(id));
  test.Set("TestName", platform::wmi::Value::String(name));
  test.Set("State", platform::wmi::Value::Signed(state));
  ASSERT_EQ(session->PutInstance(test, 0, nullptr), WBEM_S_NO_ERROR);
}

// Every value is stored as a signed number, and the class's key must be among them.
void ModuleTest::PutObject(const char* cls,
                           const std::vector<std::pair<const char*, LONG>>& values) {
  std::unique_ptr<platform::wmi::Session> session;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Instance instance;
  instance.className = cls;
  for (const auto& [name, value] : values)
    instance.Set(name, platform::wmi::Value::Signed(value));
  ASSERT_EQ(session->PutInstance(instance, 0, nullptr), WBEM_S_NO_ERROR) << cls;
}

int ModuleTest::CountInstances(const char* cls) {
  std::unique_ptr<platform::wmi::Session> session;
  EXPECT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  std::vector<platform::wmi::Object> objects;
  // The shallow flag leaves out instances of derived classes. -1 means the query failed, which
  // keeps it apart from 0 for a class without instances.
  if (!session || FAILED(session->EnumInstances(cls, WBEM_FLAG_SHALLOW, &objects)))
    return -1;
  return static_cast<int>(objects.size());
}

// -1 stands for no session, no such record, or a State that is absent or not an integer.
int ModuleTest::StateOf(int id) {
  std::unique_ptr<platform::wmi::Session> session;
  EXPECT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session), WBEM_S_NO_ERROR);
  platform::wmi::Object object;
  if (!session ||
      FAILED(session->GetObject("CKwo_SingleTest.ID=" + std::to_string(id), 0, &object)) ||
      !object.instance) {
    return -1;
  }
  const platform::wmi::Value* state = object.instance->Find("State");
  if (state == nullptr)
    return -1;
  // Integers may arrive as either kind, so both are accepted and the tests can compare with a
  // plain int.
  if (state->kind() == platform::wmi::Value::Kind::kSigned)
    return static_cast<int>(state->AsSigned());
  if (state->kind() == platform::wmi::Value::Kind::kUnsigned)
    return static_cast<int>(state->AsUnsigned());
  return -1;
}

}  // namespace subproviders_test
