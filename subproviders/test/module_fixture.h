// The machine a subprovider module is tested on: the frame's machine (wmid with root\QEVV1),
// plus the XML document classes, the module registered in HKCR, a feature list that names the
// components it may create, and objects of the test registered in this process as those
// components. The calls of a test go to the real module, created and initialised the way its
// provider does it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "frame_fixture.h"
#include "platform/com/ptr.h"
#include "platform/com/security.h"
#include "platform/com/variant.h"
#include "platform/wmi/wbemcli.h"

namespace subproviders_test {

inline constexpr const char* kFeature = "QEV.Test";
inline constexpr const char* kFeatureVersion = "1.00";
inline constexpr const char* kContext = "Tests";

// One dependency of a module's entry in the feature list.
struct Dependency {
  std::string name;
  std::string progId;
  std::string viProgId;
};

struct CallResult {
  HRESULT returned = E_FAIL;
  std::vector<HRESULT> statuses;
  std::vector<platform::com::ComPtr<IWbemClassObject>> objects;
};

CallResult Enumerate(IWbemServices* subprovider, const char* cls);
CallResult GetObjectOf(IWbemServices* subprovider, const char* path);
CallResult ExecMethod(IWbemServices* subprovider, const char* path, const char* method,
                      IWbemClassObject* in = nullptr, IWbemContext* context = nullptr);

class ModuleTest : public WmiMachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // HKLM values.
  void SetMachineString(const char* key, const char* name, const std::string& value);
  void SetMachineDword(const char* key, const char* name, DWORD value);
  DWORD MachineDword(const char* key, const char* name);

  // DllRegisterServer of a module.
  void RegisterModule(const char* path);
  // The feature list of kFeature with the module's entry and its dependencies.
  void WriteFeatureList(const std::string& module, const std::vector<Dependency>& dependencies);
  void WriteFeatureList(const std::string& feature, const std::string& version,
                        const std::string& context, const std::string& module,
                        const std::vector<Dependency>& dependencies);
  // `object` as the class `clsid` for activations of this process in `context`, with its
  // ProgIDs in HKCR.
  void RegisterObject(IUnknown* object, const CLSID& clsid, const char* progId,
                      const char* viProgId, DWORD context);
  // A class factory of the test for the class `clsid`, with its ProgIDs in HKCR.
  void RegisterFactory(IClassFactory* factory, const CLSID& clsid, const char* progId,
                       const char* viProgId, DWORD context);

  // The subprovider `clsid` (of a registered module), given the feature context and
  // initialised with the namespace, as its provider does it.
  platform::com::ComPtr<IWbemServices> MakeSubprovider(const CLSID& clsid);

  // The in-parameters of a method of a class of root\QEVV1.
  platform::com::ComPtr<IWbemClassObject> Parameters(
      const char* cls, const char* method,
      const std::vector<std::pair<const char*, platform::com::ComVariant>>& values);

  // Static instances of root\QEVV1 through the service's own interface.
  void PutSingleTest(int id, const char* name, int state);
  void PutObject(const char* cls, const std::vector<std::pair<const char*, LONG>>& values);
  int CountInstances(const char* cls);
  int StateOf(int id);

 private:
  std::vector<DWORD> cookies_;
};

// A WMI client as the provider's stub marks its calls: `uid` with a group of the same number and
// `groups` besides, granting impersonation.
platform::com::CallerIdentity CallerOf(uid_t uid, std::vector<gid_t> groups = {});

platform::com::ComVariant Short(SHORT value);
platform::com::ComVariant Long(LONG value);
platform::com::ComVariant Text(const char* text);

}  // namespace subproviders_test
