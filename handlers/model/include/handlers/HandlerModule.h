// What an in-process handler module is besides its class: its identity, the module object that
// switches tracing on when the module is loaded, and the registration that its
// DllRegisterServer writes and its DllUnregisterServer removes.
#pragma once

#include "platform/com/guid.h"
#include "platform/types.h"

namespace handlers {

struct HandlerIdentity {
  const char* module_class;       // "CZoTropModule"
  const char* trace_sub_key;      // "ZoTrop.dll\\1.01"
  const char* name;               // "ZoTrop": the AppID's name; the file is "<name>.DLL"
  CLSID clsid;                    // the handler's class
  const char* class_description;  // "CTestInfo Object"
  const char* prog_id;            // "ZoTrop.TestInfo.1.01"
  const char* vi_prog_id;         // "ZoTrop.TestInfo"
  GUID app_id;                    // also the type library's identifier
  const char* type_lib_help;      // "ZoTrop 1.0-Typbibliothek"
};

// The module object: switches tracing on from the registry with the module's sub-key when it is
// made, and traces its making and its end.
class CHandlerModule {
 public:
  explicit CHandlerModule(const HandlerIdentity& identity);
  ~CHandlerModule();
  CHandlerModule(const CHandlerModule&) = delete;
  CHandlerModule& operator=(const CHandlerModule&) = delete;

 private:
  const HandlerIdentity& identity_;
};

// The class with both ProgIDs (InprocServer32 with `module_path`, ThreadingModel "Both", AppID,
// TypeLib), the AppID and the type library version 1.0.
HRESULT RegisterHandlerModule(const HandlerIdentity& identity, const char* module_path);
HRESULT UnregisterHandlerModule(const HandlerIdentity& identity, const char* module_path);

}  // namespace handlers
