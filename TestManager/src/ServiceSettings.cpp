// The service's settings from the registry.
#include "runwarden/ServiceSettings.h"

#include "platform/registry.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {
namespace {

using platform::registry::Key;

// Reads the pipe's silence bound from the registry into options that already hold their defaults.
// A missing key or value is normal and counts as success; an unreadable or out-of-range one is
// traced and gives false. In either case the option keeps what it held, so a caller can go on
// after false.
constexpr const char* kName = "runwarden::ReadServiceSettings";

// Reads one REG_DWORD value within [low, high] into `value`; false when it is there and cannot
// be taken.
bool ReadBounded(const Key& key, const char* name, DWORD low, DWORD high, DWORD* value) {
  DWORD read = 0;
  const LONG error = key.GetDword(name, read);
  // Not set at all: `value` is left alone and the caller sees success.
  if (error == ERROR_FILE_NOT_FOUND)
    return true;
  if (error != ERROR_SUCCESS) {
    gg_trace.Trace(1, kName, "Internal", "setting not read, its default holds: ", "%s (%ld)", name,
                   static_cast<long>(error));
    return false;
  }
  // Both bounds are allowed values. A value outside them is dropped, not moved to the nearer
  // bound.
  if (read < low || read > high) {
    gg_trace.Trace(1, kName, "Internal", "setting out of range, its default holds: ",
                   "%s = %u (%u to %u)", name, static_cast<unsigned>(read),
                   static_cast<unsigned>(low), static_cast<unsigned>(high));
    return false;
  }
  *value = read;
  return true;
}

}  // namespace

bool ReadServiceSettings(const std::string& parameters_key, CRunwardenServer::Options* pipe) {
  Key machine;
  Key parameters;
  LONG error = Key::OpenRoot(platform::registry::Root::LocalMachine, machine);
  if (error == ERROR_SUCCESS)
    error = machine.Open(parameters_key, KEY_READ, parameters);
  // Covers the root as well as the parameters key, since `error` holds the result of whichever
  // step came last.
  if (error == ERROR_FILE_NOT_FOUND)
    return true;
  if (error != ERROR_SUCCESS) {
    gg_trace.Trace(1, kName, "Internal", "settings not read, their defaults hold: ", "%s (%ld)",
                   parameters_key.c_str(), static_cast<long>(error));
    return false;
  }
  return ReadBounded(parameters, "SilenceBoundMs", kSilenceBoundMinMs, kSilenceBoundMaxMs,
                     &pipe->silence_bound_ms);
}

}  // namespace runwarden
