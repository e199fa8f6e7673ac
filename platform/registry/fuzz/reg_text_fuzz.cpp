// Registration files as reg import reads them: parsed and applied to the registry of the
// target's own machine root. What was applied is written out again, and that text must import
// and write out the same; then the registry is emptied for the next input.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

namespace reg = platform::registry;

const reg::Root kRoots[] = {reg::Root::LocalMachine, reg::Root::CurrentUser};

std::string Export(reg::Root root) {
  reg::Key key;
  std::string text;
  if (reg::Key::OpenRoot(root, key) != ERROR_SUCCESS ||
      reg::ExportRegText(key, reg::RootName(root), text) != ERROR_SUCCESS) {
    std::abort();
  }
  return text;
}

// A root key itself cannot be emptied at once: its keys and values go one by one.
void Empty(reg::Root root) {
  reg::Key key;
  std::vector<std::string> names;
  std::vector<reg::Value> values;
  if (reg::Key::OpenRoot(root, key) != ERROR_SUCCESS || key.SubKeyNames(names) != ERROR_SUCCESS ||
      key.Values(values) != ERROR_SUCCESS) {
    std::abort();
  }
  for (const std::string& name : names) {
    if (key.DeleteTree(name) != ERROR_SUCCESS)
      std::abort();
  }
  for (const reg::Value& value : values) {
    if (key.DeleteValue(value.name) != ERROR_SUCCESS)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (reg::ImportRegText(bytes, error) == ERROR_SUCCESS) {
    for (reg::Root root : kRoots) {
      const std::string text = Export(root);
      if (reg::ImportRegText(text, error) != ERROR_SUCCESS || Export(root) != text)
        std::abort();
    }
  }
  for (reg::Root root : kRoots)
    Empty(root);
  return 0;
}
