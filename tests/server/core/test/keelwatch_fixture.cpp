// The stand-in registered for a test.
#include "keelwatch_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "keelwatch/Wire.h"
#include "platform/registry.h"

namespace quenzo::testing {

using testprog::testing::ReadFile;
using testprog::testing::RunProcess;
using testprog::testing::WriteFile;

void KeelwatchTest::SetUp() {
  ProgramTest::SetUp();
  ASSERT_EQ(RunProcess({WENDREL_HELPER_KEELWATCH, "/RegServer"}, 30000, {},
                       machine_root() / "register.out"),
            0)
      << ReadFile(machine_root() / "register.out");
  HKEY key = nullptr;
  const std::string setup = std::string(keelwatch::kProductKey) + "\\Setup";
  // Creates the key or opens an existing one, so either state after registration will do.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, setup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string path = scenario_path().string();
  RegSetValueExA(key, "Scenario", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);
}

void KeelwatchTest::TearDown() {
  ProgramTest::TearDown();
}

void KeelwatchTest::WriteScenario(const std::string& text) {
  std::string scenario = text;
  const std::string journal = "Journal=" + journal_path().string() + "\n";
  // The header with its line end is 9 characters long, so the journal line lands directly below
  // it. A text without that section gets one in front.
  std::size_t server = scenario.find("[Server]\n");
  if (server == std::string::npos)
    scenario = "[Server]\n" + journal + scenario;
  else
    scenario.insert(server + 9, journal);
  WriteFile(scenario_path(), scenario);
}

std::vector<std::string> KeelwatchTest::Journal() const {
  std::vector<std::string> lines;
  std::stringstream text(ReadFile(journal_path()));
  std::string line;
  while (std::getline(text, line))
    lines.push_back(line);
  return lines;
}

std::vector<std::string> WithOpcode(const std::vector<std::string>& journal,
                                    const std::string& opcode) {
  std::vector<std::string> lines;
  for (const std::string& line : journal) {
    // The added space makes the whole opcode match, so "0B0" does not find "0B00".
    if (line.rfind(opcode + " ", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

}  // namespace quenzo::testing
