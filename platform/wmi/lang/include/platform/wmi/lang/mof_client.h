// The MOF compiler against the machine's WMI service: a MofTarget over client sessions, and the
// COM-shaped IMofCompiler (CLSID_MofCompiler) that programs create with CoCreateInstance.
// Library `wmi_mofcomp` (links the client library); `wmi_lang` itself does not need WMI running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/unknown.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang {

// Stores through one Session per namespace, opened on first use (wmid starts when needed).
class SessionMofTarget : public MofTarget {
 public:
  SessionMofTarget() = default;
  ~SessionMofTarget() override;

  std::shared_ptr<const ClassDef> GetClass(std::string_view nameSpace,
                                           std::string_view className) override;
  HRESULT CreateNamespace(std::string_view parent, std::string_view name) override;
  HRESULT PutClass(std::string_view nameSpace, const ClassDef& classDef, LONG flags) override;
  HRESULT PutInstance(std::string_view nameSpace, const Instance& instance, LONG flags) override;
  HRESULT DeleteClass(std::string_view nameSpace, std::string_view className) override;
  std::vector<Instance> QualifierDeclarations(std::string_view nameSpace) override;
  void ClassInUse(std::string_view nameSpace, std::string_view className,
                  std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                  bool* instances) override;

 private:
  HRESULT SessionFor(std::string_view nameSpace, Session** out);
  std::map<std::string, std::unique_ptr<Session>> sessions_;
};

}  // namespace platform::wmi::lang

// The status record IMofCompiler fills.
struct WBEM_COMPILE_STATUS_INFO {
  LONG lPhaseError;
  HRESULT hRes;
  LONG ObjectNum;
  LONG FirstLine;
  LONG LastLine;
  DWORD dwOutFlags;
};

// Option flags of CompileFile and CompileBuffer.
inline constexpr LONG WBEM_FLAG_CHECK_ONLY = 0x1;
inline constexpr LONG WBEM_FLAG_AUTORECOVER = 0x2;        // as if the text said #pragma autorecover
inline constexpr LONG WBEM_FLAG_DONT_ADD_TO_LIST = 0x10;  // never touch the autorecover list

// {6DAF9757-2E37-11D2-AEC9-00C04FB68820}
inline constexpr CLSID CLSID_MofCompiler = {
    0x6DAF9757, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
// {6DAF974E-2E37-11D2-AEC9-00C04FB68820}
inline constexpr IID IID_IMofCompiler = {
    0x6DAF974E, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

// Compiles into the local machine's WMI. ServerAndNamespace is the namespace used until the
// text names one ("\\.\root\x" or "root\x"; null for root\default). User, Authority and
// Password must be null or empty: only the caller's own identity is supported. Results:
// WBEM_S_NO_ERROR, or WBEM_S_FALSE with the status record filled (phase 1 argument error,
// 2 parsing, 3 storing). CreateBMOF answers WBEM_E_NOT_SUPPORTED.
struct IMofCompiler : IUnknown {
  virtual HRESULT CompileFile(LPWSTR FileName, LPWSTR ServerAndNamespace, LPWSTR User,
                              LPWSTR Authority, LPWSTR Password, LONG lOptionFlags,
                              LONG lClassFlags, LONG lInstanceFlags,
                              WBEM_COMPILE_STATUS_INFO* pInfo) = 0;
  virtual HRESULT CompileBuffer(LONG BuffSize, BYTE* pBuffer, LPWSTR ServerAndNamespace,
                                LPWSTR User, LPWSTR Authority, LPWSTR Password, LONG lOptionFlags,
                                LONG lClassFlags, LONG lInstanceFlags,
                                WBEM_COMPILE_STATUS_INFO* pInfo) = 0;
  virtual HRESULT CreateBMOF(LPWSTR TextFileName, LPWSTR BMOFFileName, LPWSTR ServerAndNamespace,
                             LONG lOptionFlags, LONG lClassFlags, LONG lInstanceFlags,
                             WBEM_COMPILE_STATUS_INFO* pInfo) = 0;
};
WENDREL_COM_IID(IMofCompiler, IID_IMofCompiler)

namespace platform::wmi::lang {

// A new compiler object, asked for `riid`.
HRESULT CreateMofCompiler(REFIID riid, void** out);

// Offers CLSID_MofCompiler in this process's class table, so that CoCreateInstance finds it
// (any class context). Once per process; later calls answer S_FALSE.
HRESULT RegisterMofCompilerClass();

}  // namespace platform::wmi::lang
