// The Windows-shaped entry points of the service control manager: handles for the manager and
// for services, access checks at open time, and the records the callers read, over
// platform::scm.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/handle.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/text.h"

namespace platform::scm {
namespace {

// These four bits are only shorthand in a request. The two Map functions expand them into specific
// rights and clear them, so the access kept in a handle, and each mask tested against it, holds
// specific and standard rights alone.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;

// What a manager handle refers to: just the mapped rights it was opened with. The mask is const,
// so later calls compare against what was granted at open time and do not ask again who the caller
// is.
class ManagerObject : public KernelObject {
 public:
  explicit ManagerObject(DWORD access) : access(access) {}
  const DWORD access;
};

// A service handle keeps the name and the granted rights, not the configuration. Calls that need
// settings or status fetch them by name each time, so they see later changes, and get an error
// code if the service can no longer be read.
class ServiceObject : public KernelObject {
 public:
  ServiceObject(std::string name, DWORD access) : name(std::move(name)), access(access) {}
  const std::string name;
  const DWORD access;
};

// Each generic bit adds its set of specific rights, and rights asked for directly stay in the
// mask. A request of kGenericRead | SC_MANAGER_LOCK ends as READ_CONTROL, ENUMERATE_SERVICE,
// QUERY_LOCK_STATUS and LOCK, with the generic bit gone.
DWORD MapManagerAccess(DWORD access) {
  if (access & kGenericAll)
    access |= SC_MANAGER_ALL_ACCESS;
  if (access & kGenericRead)
    access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & kGenericWrite)
    access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & kGenericExecute)
    access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return access & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}

// Same scheme as MapManagerAccess, with the service rights. Generic execute brings in start, stop,
// pause and user-defined controls, which are change rights, so OpenNamedService asks more of such
// a caller than of one who wants generic read.
DWORD MapServiceAccess(DWORD access) {
  if (access & kGenericAll)
    access |= SERVICE_ALL_ACCESS;
  if (access & kGenericRead)
    access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & kGenericWrite)
    access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & kGenericExecute)
    access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
              SERVICE_USER_DEFINED_CONTROL;
  return access & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}

// Asking for any one of these when opening the manager takes the machine's owner. SC_MANAGER_LOCK
// is among them and generic execute expands to it, so a generic execute request needs the owner
// too.
constexpr DWORD kManagerChangeRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                       SC_MANAGER_MODIFY_BOOT_CONFIG | DELETE | WRITE_DAC |
                                       WRITE_OWNER;
// A superset of kServiceControlRights. What remains after those are taken away (configuration,
// start, delete, and the security rights) is granted at open only to the machine's owner.
constexpr DWORD kServiceChangeRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                       SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL |
                                       DELETE | WRITE_DAC | WRITE_OWNER;
// What the admin group's members may do besides reading: send controls to a running service.
// Starting one stays with root and the owner, since the service would run as the starter.
constexpr DWORD kServiceControlRights =
    SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;

// T is the struct behind the handle type, so Fail<SC_HANDLE__> yields a null SC_HANDLE and a
// failing function can set the error and return in one statement.
template <class T>
T* Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Sets the last error on success as well, to ERROR_SUCCESS, so a stale code from an earlier call
// does not survive a call that worked.
BOOL Result(DWORD error) {
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// Unlike ServiceOf, this sets the last error itself, so callers return at once on null. It checks
// only that the handle is a manager; the rights in `access` are for the caller to test.
std::shared_ptr<ManagerObject> ManagerOf(SC_HANDLE handle) {
  auto manager = LookupHandleAs<ManagerObject>(reinterpret_cast<HANDLE>(handle));
  if (!manager)
    SetLastError(ERROR_INVALID_HANDLE);
  return manager;
}

// Leaves the last error alone and reports through `error`, which callers hand to Result. All bits
// of `needed` must be present, not just one. With `needed` of 0 it checks only that this is a
// service handle. The shared pointer keeps the object alive for the caller even if the handle is
// closed meanwhile.
std::shared_ptr<ServiceObject> ServiceOf(SC_HANDLE handle, DWORD needed, DWORD& error) {
  auto service = LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(handle));
  if (!service) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((service->access & needed) != needed) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return service;
}

SC_HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
  HANDLE handle = InsertHandle(std::move(object));
  if (handle == nullptr)
    return Fail<SC_HANDLE__>(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(handle);
}

// Leading backslashes are dropped, so "\\HOST" is compared as "HOST", and a name made of
// backslashes alone counts as local. If gethostname fails, only the empty name, "." and
// "localhost" are accepted.
bool IsLocalMachine(std::string_view machine) {
  while (!machine.empty() && machine.front() == '\\')
    machine.remove_prefix(1);
  if (machine.empty() || machine == "." || EqualsNoCase(machine, "localhost"))
    return true;
  // The array starts zeroed and the last byte is kept out of the call, so the name is terminated
  // even if it was cut to fit.
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 && EqualsNoCase(machine, host);
}

// "a\0b\0\0" into its items.
std::vector<std::string> ReadMultiString(const char* list) {
  // A null list and an empty one both give no items. A caller for whom null means "leave as it is"
  // has to test for that first, as ChangeServiceConfigA does.
  std::vector<std::string> items;
  if (list == nullptr)
    return items;
  while (*list != '\0') {
    items.emplace_back(list);
    // Steps over the item and its NUL. The list must end with an empty item, since that is the
    // only thing that stops the loop.
    list += items.back().size() + 1;
  }
  return items;
}

// Keeps null apart from an empty string: null becomes nullopt, which the callers treat as "not
// given", while "" is a real value that can clear a setting.
std::optional<std::string> Text(LPCSTR text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<std::string> Text(LPCWSTR text) {
  return text ? std::optional<std::string>(WideToUtf8(text)) : std::nullopt;
}

// Turns a wide list into the same layout in UTF-8, so ReadMultiString can parse it: L"a\0b\0\0"
// becomes the five bytes "a\0b\0\0". An empty list becomes a single NUL, which reads back as no
// items.
std::string WideMultiToUtf8(LPCWSTR list) {
  std::string out;
  if (list == nullptr)
    return out;
  while (*list != L'\0') {
    std::wstring item(list);
    out += WideToUtf8(item);
    out += '\0';
    // The step is counted in wide characters of the source; the UTF-8 text may have a different
    // length.
    list += item.size() + 1;
  }
  out += '\0';
  return out;
}

void CopyStatus(const ServiceStatus& from, SERVICE_STATUS& to) {
  to.dwServiceType = from.type;
  to.dwCurrentState = from.state;
  to.dwControlsAccepted = from.controls_accepted;
  to.dwWin32ExitCode = from.win32_exit_code;
  to.dwServiceSpecificExitCode = from.service_exit_code;
  to.dwCheckPoint = from.checkpoint;
  to.dwWaitHint = from.wait_hint;
}

// Lays out a record followed by its texts in a caller's buffer.
class RecordWriter {
 public:
  // Texts start right after the fixed record, so `used_` begins at the record's size and the
  // buffer must have room for the record even when no text is added.
  RecordWriter(BYTE* buffer, DWORD size, std::size_t record_size)
      : buffer_(buffer), size_(size), used_(record_size) {}

  // Reserves room for a text (with its NUL) and returns where it will go, or null when the
  // buffer is too small (the size needed still grows).
  char* Add(std::string_view text, bool double_nul = false) {
    std::size_t length = text.size() + 1 + (double_nul ? 1 : 0);
    // The offset is taken before `used_` grows, and `used_` grows even when the text does not fit.
    // With an 8-byte record and a 10-byte buffer, "abc" would go at 8 and end at 12: Add returns
    // null and needed() gives 12. Since `used_` never shrinks, every later Add fails too.
    std::size_t at = used_;
    used_ += length;
    if (buffer_ == nullptr || used_ > size_)
      return nullptr;
    char* place = reinterpret_cast<char*>(buffer_ + at);
    // Copied by length, not up to a NUL, because a dependency list carries NULs inside it.
    std::memcpy(place, text.data(), text.size());
    place[text.size()] = '\0';
    if (double_nul)
      place[text.size() + 1] = '\0';
    return place;
  }

  // Ask after the last Add: one answer then covers the record and all its texts, and the pointers
  // that Add returned may be stored only if it is true. A null buffer never fits, which lets a
  // caller ask for the size alone.
  bool fits() const { return buffer_ != nullptr && used_ <= size_; }
  DWORD needed() const { return static_cast<DWORD>(used_); }

 private:
  BYTE* buffer_;
  DWORD size_;
  std::size_t used_;
};

SC_HANDLE OpenManager(std::optional<std::string> machine, std::optional<std::string> database,
                      DWORD access) {
  if (machine && !IsLocalMachine(*machine))
    return Fail<SC_HANDLE__>(ERROR_BAD_NETPATH);
  if (database && !EqualsNoCase(*database, SERVICES_ACTIVE_DATABASE))
    return Fail<SC_HANDLE__>(ERROR_DATABASE_DOES_NOT_EXIST);
  // The mapping must come before the ownership test, because kManagerChangeRights has no generic
  // bits: an unmapped kGenericAll would slip past it.
  access = MapManagerAccess(access);
  if ((access & kManagerChangeRights) && !CallerOwnsMachine())
    return Fail<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return NewHandle(std::make_shared<ManagerObject>(access));
}

SC_HANDLE OpenNamedService(SC_HANDLE manager, std::optional<std::string> name, DWORD access) {
  // Any manager handle will do here, whatever rights it was opened with. The decision rests on the
  // service rights asked for below.
  if (!ManagerOf(manager))
    return nullptr;
  if (!name)
    return Fail<SC_HANDLE__>(ERROR_INVALID_ADDRESS);
  ServiceConfig config;
  // Read before the rights are checked, so an unknown name gives the database's error and not
  // ERROR_ACCESS_DENIED. The handle then keeps the name found in the configuration, not the
  // caller's spelling.
  if (DWORD rc = ServiceDatabase::Read(*name, config); rc != ERROR_SUCCESS)
    return Fail<SC_HANDLE__>(rc);
  access = MapServiceAccess(access);
  // For a caller who may control services but does not own the machine, stop plus query status
  // leaves 0 here and the open succeeds, while stop plus start leaves SERVICE_START and the whole
  // open is refused. Rights are never trimmed quietly to what the caller could have had.
  DWORD needs_owner = access & kServiceChangeRights;
  if (CallerMayControlServices())
    needs_owner &= ~kServiceControlRights;
  if (needs_owner != 0 && !CallerOwnsMachine())
    return Fail<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return NewHandle(std::make_shared<ServiceObject>(config.name, access));
}

SC_HANDLE CreateNamedService(SC_HANDLE manager, std::optional<std::string> name,
                             std::optional<std::string> display_name, DWORD access,
                             DWORD service_type, DWORD start_type, DWORD error_control,
                             std::optional<std::string> binary_path,
                             std::optional<std::string> load_order_group, LPDWORD tag,
                             std::vector<std::string> dependencies,
                             std::optional<std::string> account) {
  // The right to create was settled when the manager was opened, as SC_MANAGER_CREATE_SERVICE
  // takes the machine's owner there. That is why the new service handle gets the mapped access
  // without a second ownership test.
  auto owner = ManagerOf(manager);
  if (!owner)
    return nullptr;
  if (!(owner->access & SC_MANAGER_CREATE_SERVICE))
    return Fail<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  if (!name)
    return Fail<SC_HANDLE__>(ERROR_INVALID_ADDRESS);
  if (!binary_path)
    return Fail<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
  ServiceConfig config;
  config.name = *name;
  // Optional texts get their defaults here: the display name falls back to the service name, the
  // group to none, and the account to LocalSystem.
  config.display_name = display_name.value_or(*name);
  config.type = service_type;
  config.start_type = start_type;
  config.error_control = error_control;
  config.image_path = *binary_path;
  config.load_order_group = load_order_group.value_or("");
  config.dependencies = std::move(dependencies);
  config.account = account.value_or("LocalSystem");
  if (DWORD rc = ServiceDatabase::Create(config); rc != ERROR_SUCCESS)
    return Fail<SC_HANDLE__>(rc);
  if (tag != nullptr)
    *tag = 0;
  // Read back so that the handle holds the name as the database has it. The service exists by now,
  // so if no name comes back the handle uses the requested one and the call still succeeds.
  ServiceConfig created;
  ServiceDatabase::Read(config.name, created);
  return NewHandle(std::make_shared<ServiceObject>(
      created.name.empty() ? config.name : created.name, MapServiceAccess(access)));
}

BOOL StartNamedService(SC_HANDLE handle, std::vector<std::string> args) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_START, error);
  if (!service)
    return Result(error);
  return Result(Start(service->name, args));
}

BOOL ChangeDescription(SC_HANDLE handle, DWORD level, std::optional<std::string> description) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_CHANGE_CONFIG, error);
  if (!service)
    return Result(error);
  if (level != SERVICE_CONFIG_DESCRIPTION)
    return Result(ERROR_INVALID_LEVEL);
  ConfigChange change;
  change.description = std::move(description);
  // A null description means "leave it", while an empty one goes on to ChangeConfig as a new
  // value.
  if (!change.description) {
    // Nothing to change, but the service must still be there.
    ServiceConfig config;
    return Result(ServiceDatabase::Read(service->name, config));
  }
  return Result(ServiceDatabase::ChangeConfig(service->name, change));
}

// Gives the right a handle needs for a control code, or 0 for a code that callers may not send.
// ControlService turns 0 into ERROR_INVALID_PARAMETER, so a new code must be listed here before it
// can be used.
DWORD NeededControlRight(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    default:
      // Both ends of the user range are included; any other code not listed above falls to 0.
      return control >= SERVICE_USER_CONTROL_FIRST && control <= SERVICE_USER_CONTROL_LAST
                 ? SERVICE_USER_DEFINED_CONTROL
                 : 0;
  }
}

}  // namespace
}  // namespace platform::scm

using namespace platform::scm;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  return OpenManager(Text(machine), Text(database), access);
}

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  return OpenManager(Text(machine), Text(database), access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  return OpenNamedService(manager, Text(name), access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  return OpenNamedService(manager, Text(name), access);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HANDLE raw = reinterpret_cast<HANDLE>(handle);
  // Only the two kinds of handle made here are accepted, so a handle to some other kernel object
  // is refused with ERROR_INVALID_HANDLE and stays open.
  if (!platform::LookupHandleAs<ManagerObject>(raw) &&
      !platform::LookupHandleAs<ServiceObject>(raw)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(raw);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                         LPCSTR dependencies, LPCSTR account, LPCSTR) {
  // Dependencies go through ReadMultiString, the other texts through Text. The last parameter has
  // no name and is not used.
  return CreateNamedService(manager, Text(name), Text(display_name), access, service_type,
                            start_type, error_control, Text(binary_path), Text(load_order_group),
                            tag, ReadMultiString(dependencies), Text(account));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag,
                         LPCWSTR dependencies, LPCWSTR account, LPCWSTR) {
  // `list` has to outlive the call below, which reads it through c_str().
  std::string list = WideMultiToUtf8(dependencies);
  return CreateNamedService(manager, Text(name), Text(display_name), access, service_type,
                            start_type, error_control, Text(binary_path), Text(load_order_group),
                            tag, ReadMultiString(dependencies ? list.c_str() : nullptr),
                            Text(account));
}

BOOL ChangeServiceConfigA(SC_HANDLE handle, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR,
                          LPCSTR display_name) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_CHANGE_CONFIG, error);
  if (!service)
    return Result(error);
  // Only fields that are set here are meant to change. Numbers use SERVICE_NO_CHANGE for "leave
  // it" and texts use null, so each is tested or converted to an unset optional before the whole
  // change goes to the database in one call.
  ConfigChange change;
  if (service_type != SERVICE_NO_CHANGE)
    change.type = service_type;
  if (start_type != SERVICE_NO_CHANGE)
    change.start_type = start_type;
  if (error_control != SERVICE_NO_CHANGE)
    change.error_control = error_control;
  change.image_path = Text(binary_path);
  change.load_order_group = Text(load_order_group);
  // Null leaves the dependencies out of the change, whereas an empty list assigns an empty vector
  // and so asks for them to be cleared.
  if (dependencies != nullptr)
    change.dependencies = ReadMultiString(dependencies);
  change.account = Text(account);
  change.display_name = Text(display_name);
  if (tag != nullptr)
    *tag = 0;
  return Result(ServiceDatabase::ChangeConfig(service->name, change));
}

BOOL ChangeServiceConfig2A(SC_HANDLE handle, DWORD info_level, LPVOID info) {
  if (info == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  return ChangeDescription(handle, info_level,
                           Text(static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription));
}

BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD info_level, LPVOID info) {
  if (info == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  return ChangeDescription(handle, info_level,
                           Text(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription));
}

BOOL QueryServiceConfigA(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGA config, DWORD buffer_size,
                         LPDWORD bytes_needed) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_QUERY_CONFIG, error);
  if (!service)
    return Result(error);
  if (bytes_needed == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  ServiceConfig settings;
  if (DWORD rc = ServiceDatabase::Read(service->name, settings); rc != ERROR_SUCCESS)
    return Result(rc);
  // Each dependency brings its own NUL and the writer adds the closing one: "a" and "b" take 4 + 1
  // = 5 bytes. An empty list has no NUL of its own, so the writer is asked for two.
  std::string dependencies;
  for (const std::string& dependency : settings.dependencies) {
    dependencies += dependency;
    dependencies += '\0';
  }
  RecordWriter writer(reinterpret_cast<BYTE*>(config), buffer_size, sizeof(QUERY_SERVICE_CONFIGA));
  char* path = writer.Add(settings.image_path);
  char* group = writer.Add(settings.load_order_group);
  // The list's own NULs plus the one that ends it.
  char* list = writer.Add(dependencies, dependencies.empty());
  char* account = writer.Add(settings.account);
  char* display = writer.Add(settings.display_name.empty() ? settings.name : settings.display_name);
  *bytes_needed = writer.needed();
  // The size has been stored by now, so a first call with a null buffer fails with
  // ERROR_INSUFFICIENT_BUFFER but tells the caller how much to allocate. The record is not touched
  // until everything fits.
  if (!writer.fits())
    return Result(ERROR_INSUFFICIENT_BUFFER);
  config->dwServiceType = settings.type;
  config->dwStartType = settings.start_type;
  config->dwErrorControl = settings.error_control;
  // These pointers lead into the caller's own buffer, behind the record, so they last as long as
  // that buffer and become wrong if its bytes are moved elsewhere.
  config->lpBinaryPathName = path;
  config->lpLoadOrderGroup = group;
  config->dwTagId = 0;
  config->lpDependencies = list;
  config->lpServiceStartName = account;
  config->lpDisplayName = display;
  return Result(ERROR_SUCCESS);
}

BOOL QueryServiceConfig2A(SC_HANDLE handle, DWORD info_level, LPBYTE buffer, DWORD buffer_size,
                          LPDWORD bytes_needed) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_QUERY_CONFIG, error);
  if (!service)
    return Result(error);
  if (info_level != SERVICE_CONFIG_DESCRIPTION)
    return Result(ERROR_INVALID_LEVEL);
  if (bytes_needed == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  ServiceConfig settings;
  if (DWORD rc = ServiceDatabase::Read(service->name, settings); rc != ERROR_SUCCESS)
    return Result(rc);
  RecordWriter writer(buffer, buffer_size, sizeof(SERVICE_DESCRIPTIONA));
  // Without a description the pointer is null and only the record's size is needed. The null must
  // not be read as "did not fit"; fits() decides that.
  char* text = settings.description.empty() ? nullptr : writer.Add(settings.description);
  *bytes_needed = writer.needed();
  if (!writer.fits())
    return Result(ERROR_INSUFFICIENT_BUFFER);
  reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer)->lpDescription = text;
  return Result(ERROR_SUCCESS);
}

BOOL DeleteService(SC_HANDLE handle) {
  DWORD error;
  // DELETE is not one of the control rights, so a handle from OpenNamedService has it only if the
  // machine's owner opened it.
  auto service = ServiceOf(handle, DELETE, error);
  if (!service)
    return Result(error);
  return Result(ServiceDatabase::Delete(service->name));
}

BOOL StartServiceA(SC_HANDLE handle, DWORD argc, LPCSTR* argv) {
  std::vector<std::string> args;
  // A null `argv` means no arguments whatever `argc` says. A null entry becomes an empty string,
  // so the arguments after it keep their positions.
  for (DWORD i = 0; argv != nullptr && i < argc; ++i)
    args.emplace_back(argv[i] ? argv[i] : "");
  return StartNamedService(handle, std::move(args));
}

BOOL StartServiceW(SC_HANDLE handle, DWORD argc, LPCWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; argv != nullptr && i < argc; ++i)
    args.push_back(argv[i] ? platform::WideToUtf8(argv[i]) : std::string());
  return StartNamedService(handle, std::move(args));
}

BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
  if (status == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  DWORD needed = NeededControlRight(control);
  // The handle is still checked for an unknown code, so a bad handle is reported as
  // ERROR_INVALID_HANDLE before the code is refused.
  if (needed == 0) {
    DWORD error;
    if (!ServiceOf(handle, 0, error))
      return Result(error);
    return Result(ERROR_INVALID_PARAMETER);
  }
  DWORD error;
  auto service = ServiceOf(handle, needed, error);
  if (!service)
    return Result(error);
  ServiceStatus current;
  DWORD rc = Control(service->name, control, current);
  // The status is copied whatever Control returned, so the caller's record is written on this path
  // even when the call reports an error.
  CopyStatus(current, *status);
  return Result(rc);
}

BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_QUERY_STATUS, error);
  if (!service)
    return Result(error);
  if (status == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  ServiceStatus current;
  if (DWORD rc = QueryStatus(service->name, current); rc != ERROR_SUCCESS)
    return Result(rc);
  CopyStatus(current, *status);
  return Result(ERROR_SUCCESS);
}

BOOL QueryServiceStatusEx(SC_HANDLE handle, SC_STATUS_TYPE info_level, LPBYTE buffer,
                          DWORD buffer_size, LPDWORD bytes_needed) {
  DWORD error;
  auto service = ServiceOf(handle, SERVICE_QUERY_STATUS, error);
  if (!service)
    return Result(error);
  if (info_level != SC_STATUS_PROCESS_INFO)
    return Result(ERROR_INVALID_LEVEL);
  if (bytes_needed == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
  // The size is stored before this test, so a call with no buffer can be used to learn it.
  if (buffer == nullptr || buffer_size < sizeof(SERVICE_STATUS_PROCESS))
    return Result(ERROR_INSUFFICIENT_BUFFER);
  ServiceStatus current;
  if (DWORD rc = QueryStatus(service->name, current); rc != ERROR_SUCCESS)
    return Result(rc);
  // Filled in a local record and copied over as bytes, because the caller's byte buffer need not
  // be aligned for the structure.
  SERVICE_STATUS_PROCESS record{};
  record.dwServiceType = current.type;
  record.dwCurrentState = current.state;
  record.dwControlsAccepted = current.controls_accepted;
  record.dwWin32ExitCode = current.win32_exit_code;
  record.dwServiceSpecificExitCode = current.service_exit_code;
  record.dwCheckPoint = current.checkpoint;
  record.dwWaitHint = current.wait_hint;
  record.dwProcessId = current.process_id;
  record.dwServiceFlags = current.flags;
  std::memcpy(buffer, &record, sizeof record);
  return Result(ERROR_SUCCESS);
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         LPENUM_SERVICE_STATUSA services, DWORD buffer_size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume_handle) {
  auto owner = ManagerOf(manager);
  if (!owner)
    return FALSE;
  if (!(owner->access & SC_MANAGER_ENUMERATE_SERVICE))
    return Result(ERROR_ACCESS_DENIED);
  if (bytes_needed == nullptr || services_returned == nullptr)
    return Result(ERROR_INVALID_ADDRESS);
  // At least one known service type must be asked for, and the state must be active, inactive or
  // both, with no other bit set.
  if ((service_type & SERVICE_TYPE_ALL) == 0 || service_state == 0 ||
      (service_state & ~SERVICE_STATE_ALL) != 0)
    return Result(ERROR_INVALID_PARAMETER);
  std::vector<std::string> names;
  if (DWORD rc = ServiceDatabase::List(names); rc != ERROR_SUCCESS)
    return Result(rc);
  struct Entry {
    ServiceConfig config;
    ServiceStatus status;
  };
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    Entry entry;
    // A service that cannot be read or queried is left out, so one bad entry does not fail the
    // whole listing.
    if (ServiceDatabase::Read(name, entry.config) != ERROR_SUCCESS ||
        QueryStatus(name, entry.status) != ERROR_SUCCESS)
      continue;
    // Everything but SERVICE_STOPPED counts as active, including services that are starting,
    // stopping or paused.
    bool active = entry.status.state != SERVICE_STOPPED;
    if (!(entry.config.type & service_type) ||
        !(service_state & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE)))
      continue;
    entries.push_back(std::move(entry));
  }
  // The resume value is an index into the filtered list, which is built anew on each call, so a
  // caller must repeat the same type and state filters while it continues.
  DWORD first = resume_handle != nullptr ? *resume_handle : 0;
  std::size_t record_bytes = 0;
  std::size_t fitting = 0;
  // Records first, their texts packed from the end of the buffer.
  std::size_t text_bytes = 0;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const ServiceConfig& config = entries[i].config;
    std::size_t texts = config.name.size() + 1 +
                        (config.display_name.empty() ? config.name : config.display_name).size() +
                        1;
    // Stops at the first entry that does not fit, even if a later one would, so that what is
    // returned is an unbroken run and one index is enough to resume. With 48-byte records and 8
    // bytes of text each, a 100-byte buffer takes one entry (56) but not two (112).
    if (record_bytes + sizeof(ENUM_SERVICE_STATUSA) + text_bytes + texts > buffer_size ||
        services == nullptr)
      break;
    record_bytes += sizeof(ENUM_SERVICE_STATUSA);
    text_bytes += texts;
    ++fitting;
  }
  char* text_end = reinterpret_cast<char*>(services) + buffer_size;
  for (std::size_t k = 0; k < fitting; ++k) {
    const Entry& entry = entries[first + k];
    // Moves the end down and copies the text with its NUL. In a 100-byte buffer, the name "db"
    // lands at 97 and then the display name "Data" at 92. The sizes summed above must match what
    // is placed here, or texts would run into the records.
    auto place = [&](const std::string& text) {
      text_end -= text.size() + 1;
      std::memcpy(text_end, text.c_str(), text.size() + 1);
      return text_end;
    };
    services[k].lpServiceName = place(entry.config.name);
    services[k].lpDisplayName =
        place(entry.config.display_name.empty() ? entry.config.name : entry.config.display_name);
    CopyStatus(entry.status, services[k].ServiceStatus);
  }
  *services_returned = static_cast<DWORD>(fitting);
  // Counts only the entries not returned, so it is the room needed to fetch the rest, and 0 once
  // the list is complete.
  std::size_t rest = 0;
  for (std::size_t i = first + fitting; i < entries.size(); ++i) {
    const ServiceConfig& config = entries[i].config;
    rest += sizeof(ENUM_SERVICE_STATUSA) + config.name.size() + 1 +
            (config.display_name.empty() ? config.name : config.display_name).size() + 1;
  }
  *bytes_needed = static_cast<DWORD>(rest);
  if (first + fitting < entries.size()) {
    if (resume_handle != nullptr)
      *resume_handle = static_cast<DWORD>(first + fitting);
    // The call returns FALSE here although the entries already placed are valid, so callers must
    // look at the count in `services_returned` as well as the error.
    return Result(ERROR_MORE_DATA);
  }
  // Back to 0 at the end of the list, so the same variable starts a fresh listing if it is used
  // again.
  if (resume_handle != nullptr)
    *resume_handle = 0;
  return Result(ERROR_SUCCESS);
}
