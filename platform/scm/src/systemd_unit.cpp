// systemd units for a real install: each service runs under its supervisor in the foreground,
// so that the same dispatcher, controls and stop bound apply under systemd as under `sc`.
#include <cstdio>

#include "platform/scm.h"
#include "platform/text.h"

namespace platform::scm {
namespace {

// systemd's escaping of a unit name: ASCII letters, digits, ':', '_' and '.' stay (a leading
// '.' does not); everything else becomes "\xNN".
std::string EscapeUnitPart(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ':' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// A value on a unit line: systemd takes it to the line's end; '%' starts a specifier.
std::string UnitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r')
      out.push_back(' ');
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

// One ExecStart word, quoted where systemd would split or unescape it.
std::string ExecWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    if (c == '%')
      out.push_back('%');
    if (c == '$')
      out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string SystemdUnitName(std::string_view service_name) {
  return "wendrel-" + EscapeUnitPart(FoldCase(service_name)) + ".service";
}

std::string SystemdUnitText(const ServiceConfig& config, const std::filesystem::path& install_root,
                            const std::filesystem::path& machine_root) {
  std::vector<std::string> ours;
  for (const std::string& dependency : config.dependencies) {
    if (dependency.empty() || dependency.front() == SC_GROUP_IDENTIFIER)
      continue;
    ServiceConfig other;
    if (ServiceDatabase::Read(dependency, other) == ERROR_SUCCESS)
      ours.push_back(SystemdUnitName(other.name));
  }
  Timeouts timeouts = ReadTimeouts();
  std::string text = "[Unit]\n";
  text +=
      "Description=" + UnitValue(config.display_name.empty() ? config.name : config.display_name) +
      "\n";
  for (const std::string& unit : ours) {
    text += "After=" + unit + "\n";
    text += "Requires=" + unit + "\n";
  }
  text += "\n[Service]\nType=simple\n";
  text += "Environment=" + ExecWord("WENDREL_MACHINE=" + machine_root.string()) + "\n";
  text += "ExecStart=" + ExecWord((install_root / "platform" / "wsvc").string()) +
          " --foreground " + ExecWord(config.name) + "\n";
  // The supervisor alone gets the stop signal; it hands the service the stop control and kills
  // it after the stop bound, within systemd's own.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=" + std::to_string(timeouts.stop_ms / 1000 + 10) + "\n";
  text += "Restart=no\n";
  if (config.start_type == SERVICE_AUTO_START)
    text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace platform::scm
