// The program Runwarden: one program that is a service and a COM local server. Its switches
// "RegServer", "UnregServer" and "Service" (after "/" or "-", in any case) register and remove
// it; without one it runs, as the service when its AppID names the service, else as a local
// server. Callers reach it only as root, the machine's owner or a member of the admin group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/com.h"

namespace runwarden {

inline constexpr const char* kServiceName = "Runwarden";
inline constexpr const char* kServiceDisplayName = "Norvane Diagnostic Runwarden";
inline constexpr const char* kServiceDescription =
    "Manages and controls the Norvane Diagnostic Tools.";

enum class ProgramSwitch { kNone, kRegServer, kUnregServer, kService };

ProgramSwitch FindSwitch(int argc, char** argv);

// "RegServer" (as_service false) and "Service" (true): an installed service is removed first;
// the AppID (with LocalService only for the service), the two classes and the type library are
// registered, and for "Service" the service is installed. The failing HRESULT, or S_OK.
HRESULT RegisterServer(const std::string& program_path, bool as_service);
// "UnregServer": the service and every registration go.
HRESULT UnregisterServer();
// Whether the AppID names the service (LocalService).
bool RegisteredAsService();

// Installs the service: own process, automatic start, depending on "RPCSS", as LocalSystem,
// the program's full path in quotation marks. Succeeds when it is installed already.
HRESULT InstallService(const std::string& program_path);

// The access check of the process's COM security: root, the service's own account, the owner
// of the machine root and the members of the admin group.
platform::com::AccessPolicy ServiceAccessPolicy();
HRESULT InitializeSecurity();

// systemd units of a real install (the system's machine root, systemd running, run as root):
// the folder they go to, and writing and removing the service's unit there. `reload` has
// systemctl read the change and enable or disable the unit.
std::optional<std::filesystem::path> SystemdUnitFolder();
HRESULT WriteSystemdUnit(const std::filesystem::path& folder, const std::string& program_path,
                         bool reload);
void RemoveSystemdUnit(const std::filesystem::path& folder, bool reload);

// Serves as a local server until no object is held, no call comes and no program is connected
// for the idle time; or as the service until the stop control.
int RunAsLocalServer();
int RunAsService();

int RunwardenMain(int argc, char** argv);

}  // namespace runwarden
