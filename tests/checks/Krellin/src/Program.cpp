// The flow of the device manager check: its command line, the printed list and the records.
#include <chrono>
#include <cstdio>

#include "krellin/Krellin.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace Krellin {

namespace {

// A GUID in braces takes 38 characters: 32 digits, 4 hyphens and 2 braces. The last one is for the
// terminator.
constexpr std::size_t kGuidText = 39;

std::string GuidText(const GUID& guid) {
  char text[kGuidText] = {};
  Helper::GuidToString(guid, text, static_cast<int>(kGuidText));
  return text;
}

SHORT SeverityOf(ULONG problem) {
  // A device switched off on purpose is a hint, not a failure.
  return problem == 22 || problem == 29 ? 0 : 2;
}

}  // namespace

// Arguments are compared without their leading dash. Unknown ones are ignored but still count for
// any_argument, so they start a normal run. Of several ids the last one taken wins, while
// bad_option keeps the first bad one. The limit of 0xFFFF makes the cast to WORD lossless.
Settings ReadCommandLine(int argc, char** argv) {
  Settings settings;
  settings.any_argument = argc > 1;
  for (const std::string& argument : Helper::NormalizedArguments(argc, argv)) {
    DWORD id = 0;
    if (argument == "?")
      settings.question = true;
    else if (argument == "createlog")
      settings.createlog = true;
    else if (argument == "nowmi")
      settings.nowmi = true;
    else if (Helper::OptionValue read =
                 Helper::ReadNumberOption(argument, "id=0x", 16, 0, 0xFFFF, id);
             read == Helper::OptionValue::kTaken)
      settings.test_id = static_cast<WORD>(id);
    else if (read == Helper::OptionValue::kBad && settings.bad_option.empty())
      settings.bad_option = argument;
  }
  return settings;
}

void PrintList(const Categories& categories, double seconds, FILE* out) {
  for (const auto& [guid, category] : categories) {
    std::fprintf(out, "\nCategory %s [%s]\n", category.class_name.c_str(), GuidText(guid).c_str());
    for (const DeviceEntry& device : category.devices) {
      std::fprintf(out, " Name: %s\n", device.name.c_str());
      if (!device.vendor.empty())
        std::fprintf(out, " Vendor: %s\n", device.vendor.c_str());
      std::fprintf(out, " DeviceID: [%s]\n", device.instance_id.c_str());
      // Both branches end the device with a blank line; the problem line brings its own second
      // line break.
      if (device.problem != 0)
        std::fprintf(out, " Problem: %s\n\n", ProblemText(device).c_str());
      else
        std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "Total Duration: %.3f s, retVal: 0x%04X\n", seconds, 0u);
  std::fflush(out);
}

void ReportCategories(const Categories& categories, WORD test_id, CErrorLog* error_log) {
  DWORD k = 0;
  for (const auto& [guid, category] : categories) {
    const std::string guid_text = GuidText(guid);
    // Each category has its own record, which ends with the loop pass. With test id 0x300, three
    // classes get the ids 768, 769 and 770.
    CThreadInfo info(test_id + k++);
    info.Init(1, 1, 1, 0, 1, 1);
    info.SetState(2);
    info.SetSubTest(1, category.class_name.c_str());
    for (const DeviceEntry& device : category.devices) {
      if (device.problem == 0)
        continue;
      const std::string text = ErrorText(device);
      // Problem 28 gives 0xF00 + 28 = 0xF1C, or 3868 in decimal.
      const DWORD code = kToolErrorBase + device.problem;
      if (error_log != nullptr) {
        error_log->SetError(255, code);
        error_log->WriteText(text.c_str());
      }
      // The text goes through "%s" because device names come from outside and a percent sign in
      // them must not be read as a format.
      info.ReportWarning(SeverityOf(device.problem), code, "%s", text.c_str());
    }
    const std::string action = category.class_name + ", GUID: " + guid_text;
    // Replaces the bare class name set at the start, so that the finished record's last action
    // also shows the GUID.
    info.SetSubTest(1, action.c_str());
    info.SetProgress(1);
    info.SetState(6);
    // The record's end writes the final action and the result's end time.
  }
}

int RunKrellin(int argc, char** argv) {
  // Started before the gathering, so the printed duration covers reading the devices too.
  const auto start = std::chrono::steady_clock::now();
  toolclient::ToolProgram::Instance().SetTestName(kToolName);
  const Settings settings = ReadCommandLine(argc, argv);
  // Checked before the question mark, so a bad id fails the run even when help is asked for as
  // well.
  if (!settings.bad_option.empty()) {
    std::fprintf(stderr, "Krellin: the value of -%s cannot be taken.\n",
                 settings.bad_option.c_str());
    return kExitFailure;
  }
  if (!settings.any_argument || settings.question)
    return 0;

  // Declared outside the block below because the entries are copies that outlive the device set,
  // which is released before any output.
  Categories categories;
  {
    _ClassDevSetup devices;
    if (!devices.IsInitialized())
      return kExitFailure;
    std::string unread;
    if (CONFIGRET gathered = GatherDevices(devices.Handle(), categories, &unread);
        gathered != CR_SUCCESS) {
      // The run ends at that device, before anything is printed or reported.
      std::fprintf(stderr, "Krellin: the device %s cannot be read (CONFIGRET 0x%02X).\n",
                   unread.c_str(), static_cast<unsigned>(gathered));
      // The result becomes the exit code as it is: 0x13 ends the program with 19.
      return static_cast<int>(gathered);
    }
  }
  // This path returns before the run is set up, so "createlog" has no effect together with
  // "nowmi".
  if (settings.nowmi) {
    PrintList(categories,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              stdout);
    return 0;
  }
  // Has to stay alive while the categories are reported, since they use its error log.
  Helper::_ToolRunInitializer run(Helper::RunConfiguration::DeviceManagerCheck(),
                                  settings.createlog, settings.test_id);
  if (!run.IsComInitialized())
    return kExitFailure;
  ReportCategories(categories, settings.test_id, run.ErrorLog());
  // The result of this run, not whatever error some call left behind on the way.
  return 0;
}

}  // namespace Krellin
