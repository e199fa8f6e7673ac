// A program that is a COM local server: "/RegServer" and "/UnregServer" (after "/" or "-", any
// case) write and remove its registration with LocalServer32 naming the program; otherwise it
// registers its class objects (the activation that started it passes "-Embedding"), serves
// calls and ends once no object of it is held and no lock is taken for the idle time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/registration.h"
#include "platform/com/server.h"

namespace platform::com {

class LocalServerModule {
 public:
  struct Class {
    ClassRegistration registration;
    HRESULT (*create_factory)(REFIID riid, void** out);
  };

  LocalServerModule(std::vector<Class> classes, std::optional<AppIdRegistration> app_id);
  ~LocalServerModule();
  LocalServerModule(const LocalServerModule&) = delete;
  LocalServerModule& operator=(const LocalServerModule&) = delete;

  // True when the command line held a registration switch; *exit_code is then 0 or the failing
  // HRESULT.
  bool HandleRegistrationSwitch(int argc, char** argv, int* exit_code);
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // Registers every class object for CLSCTX_LOCAL_SERVER (suspended, then all resumed at once).
  HRESULT RegisterClassObjects(DWORD flags = REGCLS_MULTIPLEUSE);
  void RevokeClassObjects();

  // Serves calls until the module has held no lock, no other process has held an object and no
  // call has been in progress for `idle_milliseconds`; then revokes the class objects. A
  // single-threaded apartment's calls run here, on the calling thread.
  void Run(DWORD idle_milliseconds = 5000) {
    // The lock count is the program's own, so it is read here, in the program's code.
    RunUntilIdle([] { return ModuleLock::Count() > 0; }, idle_milliseconds);
  }
  // The same, also busy while `also_busy` says so.
  void Run(DWORD idle_milliseconds, const std::function<bool()>& also_busy) {
    RunUntilIdle([&] { return ModuleLock::Count() > 0 || also_busy(); }, idle_milliseconds);
  }

 private:
  void RunUntilIdle(const std::function<bool()>& module_busy, DWORD idle_milliseconds);

  std::vector<Class> classes_;
  std::optional<AppIdRegistration> app_id_;
  std::vector<DWORD> cookies_;
};

// The class factory a local server registers: it does not hold the module lock.
template <class T>
HRESULT LocalClassFactory(REFIID riid, void** out) {
  return ClassFactory<T, false>::Create(riid, out);
}

// Activation of a class whose AppID names a service (LocalService) asks this starter to start
// that service; without one such an activation fails with CO_E_SERVER_EXEC_FAILURE unless the
// service is running already.
void SetServiceStarter(std::function<HRESULT(const std::string& service_name)> starter);

}  // namespace platform::com
