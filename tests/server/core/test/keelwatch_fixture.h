// Tests against the real stand-in of the server management software: its local server
// registered in the test's machine root, answering from a scenario file the test writes, with
// a journal of every request it received.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testprog/testing/ProgramTesting.h"

namespace quenzo::testing {

class KeelwatchTest : public testprog::testing::ProgramTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the scenario; "Journal=" is added to its [Server] section.
  void WriteScenario(const std::string& text);
  // The requests the server received: "OPCODE EXT OBJECT CABINET LENGTH" each.
  std::vector<std::string> Journal() const;
  std::filesystem::path scenario_path() const { return machine_root() / "scenario.ini"; }
  std::filesystem::path journal_path() const { return machine_root() / "journal.txt"; }

  // "Quenzo.ini" beside the program and the sums in the log folder.
  std::filesystem::path ini_path() const { return program_folder() / "Quenzo.ini"; }
  std::filesystem::path chk_path() const { return logfiles() / "Quenzo.chk"; }
};

// The journal lines of one opcode ("0B03").
std::vector<std::string> WithOpcode(const std::vector<std::string>& journal,
                                    const std::string& opcode);

}  // namespace quenzo::testing
