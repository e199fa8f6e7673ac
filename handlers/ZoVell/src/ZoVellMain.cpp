// ZoVell, the test suite configuration handler as a COM local server: its module object, its
// registration ("/RegServer", "/UnregServer": the class with its ProgIDs, the AppID and the type
// library), and otherwise its class object served from a single-threaded apartment until no
// object has been alive for 5 seconds.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "CTestSuiteConfig.h"
#include "platform/com/localserver.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "trace/CCVeskTrace.h"
#include "zovell/ITestSuiteConfig.h"

namespace {

constexpr DWORD kIdleMilliseconds = 5000;

class CZoVellModule {
 public:
  CZoVellModule() {
    gg_trace.Enable_By_RegKey("ZoVell.exe\\1.01", TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY);
    gg_trace.Trace(3, "CZoVellModule::CZoVellModule", "Enter",
                   "An instance of CZoVellModule is being created.", "");
    gg_trace.Trace(3, "CZoVellModule::CZoVellModule", "Leave",
                   "An instance of CZoVellModule has been created.", "");
  }
  ~CZoVellModule() {
    gg_trace.Trace(3, "CZoVellModule::~CZoVellModule", "Enter",
                   "An instance of CZoVellModule is being destroyed.", "");
    gg_trace.Trace(3, "CZoVellModule::~CZoVellModule", "Leave",
                   "An instance of CZoVellModule has been destroyed.", "");
  }
  CZoVellModule(const CZoVellModule&) = delete;
  CZoVellModule& operator=(const CZoVellModule&) = delete;
};

platform::com::ClassRegistration ClassRegistration() {
  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_TestSuiteConfig;
  reg.description = "CTestSuiteConfig Object";
  reg.prog_id = zovell::kProgId;
  reg.version_independent_prog_id = zovell::kViProgId;
  reg.app_id = APPID_ZoVell;
  reg.type_lib = LIBID_ZoVell;
  reg.programmable = true;
  return reg;
}

// The class's threading model value beside its server; the class object itself is served from
// the program's single-threaded apartment whatever it says.
HRESULT RegisterThreadingModel() {
  platform::registry::Key classes, server;
  LONG rc = platform::registry::Key::OpenRoot(platform::registry::Root::ClassesRoot, classes);
  if (rc == ERROR_SUCCESS) {
    rc = classes.Open("CLSID\\" + platform::com::GuidToString(CLSID_TestSuiteConfig) +
                          "\\LocalServer32",
                      KEY_ALL_ACCESS, server);
  }
  if (rc == ERROR_SUCCESS)
    rc = server.SetString("ThreadingModel", "both");
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

platform::com::TypeLibRegistration TypeLibRegistration() {
  return {LIBID_ZoVell, "1.0", "ZoVell 1.0-Typbibliothek", platform::com::ThisModulePath()};
}

// A server started by an activation has no business with the activator's terminal: holding its
// output open would keep the activator's readers waiting until the server ends.
void DetachFromActivatorOutput(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() == 10 && (arg[0] == '/' || arg[0] == '-') &&
        strncasecmp(arg.data() + 1, "Embedding", 9) == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
          ::dup2(null, fd);
        if (null > 2)
          ::close(null);
      }
      return;
    }
  }
}

// "RegServer" or "UnregServer" after "/" or "-", in any case; null for neither.
const char* RegistrationSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
      continue;
    arg.remove_prefix(1);
    if (arg.size() == 9 && strncasecmp(arg.data(), "RegServer", 9) == 0)
      return "RegServer";
    if (arg.size() == 11 && strncasecmp(arg.data(), "UnregServer", 11) == 0)
      return "UnregServer";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  DetachFromActivatorOutput(argc, argv);
  zovell::RegisterTestSuiteConfigMarshallers();
  CZoVellModule module;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 1;
  int exit_code = 0;
  {
    platform::com::LocalServerModule server(
        {{ClassRegistration(), &platform::com::LocalClassFactory<CTestSuiteConfig>}},
        platform::com::AppIdRegistration{APPID_ZoVell, "ZoVell", "ZoVell.EXE", ""});
    const char* registration = RegistrationSwitch(argc, argv);
    if (server.HandleRegistrationSwitch(argc, argv, &exit_code)) {
      if (exit_code == 0 && registration != nullptr) {
        const bool registering = std::strcmp(registration, "RegServer") == 0;
        HRESULT hr = registering ? RegisterThreadingModel() : S_OK;
        if (SUCCEEDED(hr)) {
          hr = registering ? platform::com::RegisterTypeLibrary(TypeLibRegistration())
                           : platform::com::UnregisterTypeLibrary(TypeLibRegistration());
        }
        exit_code = SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
      }
    } else if (FAILED(server.RegisterClassObjects())) {
      exit_code = 2;
    } else {
      // A serial run whose clients went away is carried to its end before the process ends.
      server.Run(kIdleMilliseconds, [] { return CTestSuiteConfigShared::KeepsARun(); });
    }
  }
  CoUninitialize();
  return exit_code;
}
