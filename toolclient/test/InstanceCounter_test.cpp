/*
 * Checks that TakeNextFreeId returns a counter's stored value and leaves the value one higher
 * behind, for one caller and for several processes at once. The counters are values under the
 * machine's Param key, so the tests set them up through the support helpers and read them back
 * through Counter, apart from the call being tested.
 */
#include "toolclient/InstanceCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "toolclient_test_support.h"

namespace {

using toolclient::TakeNextFreeId;
using toolclient_test::ToolClientTest;

platform::registry::Key MachineKey() {
  platform::registry::Key machine;
  EXPECT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  return machine;
}

// Gives nothing when the key does not open or the value does not read as a DWORD, so a missing
// counter is not mistaken for one at 0.
std::optional<DWORD> Counter(const char* name) {
  platform::registry::Key key;
  if (MachineKey().Open(toolclient::kParamKey, KEY_READ, key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD value = 0;
  if (key.GetDword(name, value) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

using ToolClientInstanceCounter = ToolClientTest;

TEST_F(ToolClientInstanceCounter, FirstIdsAfterACleanup) {
  // No Param key at all: it is made, and the ids start at 0.
  EXPECT_EQ(TakeNextFreeId(toolclient::kResultCounter), 0u);
  EXPECT_EQ(Counter(toolclient::kResultCounter), 1u);
  EXPECT_EQ(TakeNextFreeId(toolclient::kErrorCounter), 0u);
  EXPECT_EQ(TakeNextFreeId(toolclient::kErrorCounter), 1u);
  EXPECT_EQ(TakeNextFreeId(toolclient::kResultCounter), 1u);
  EXPECT_EQ(Counter(toolclient::kErrorCounter), 2u);

  // 0xFFFE is still handed out as an id, and the counter then rests at 0xFFFF.
  toolclient_test::SetParamDword(toolclient::kResultCounter, 0xFFFE);
  EXPECT_EQ(TakeNextFreeId(toolclient::kResultCounter), 0xFFFEu);
  EXPECT_EQ(Counter(toolclient::kResultCounter), 0xFFFFu);
}

TEST_F(ToolClientInstanceCounter, ValueOfAnotherTypeGivesNoIdAndStays) {
  // The text would parse as a number, yet it is neither converted nor overwritten.
  toolclient_test::SetParamString(toolclient::kErrorCounter, "7");
  EXPECT_EQ(TakeNextFreeId(toolclient::kErrorCounter), toolclient::kNoFreeId);
  platform::registry::Key key;
  ASSERT_EQ(MachineKey().Open(toolclient::kParamKey, KEY_READ, key), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(key.GetString(toolclient::kErrorCounter, text), ERROR_SUCCESS);
  EXPECT_EQ(text, "7");
  EXPECT_EQ(TakeNextFreeId(nullptr), toolclient::kNoFreeId);
}

TEST_F(ToolClientInstanceCounter, FourProcessesTakeUniqueIds) {
  constexpr int kProcesses = 4;
  constexpr int kIds = 100;
  std::vector<toolclient_test::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    // All children are started before the first wait, so their calls can overlap.
    children.push_back(toolclient_test::StartChild({"ids", std::to_string(kIds)},
                                                   machine_root() / ("ids" + std::to_string(i))));
  }
  for (toolclient_test::Child child : children)
    EXPECT_EQ(toolclient_test::WaitChild(child, 120000), 0);
  std::set<DWORD> ids;
  for (int i = 0; i < kProcesses; ++i) {
    std::istringstream lines(
        toolclient_test::ReadFile(machine_root() / ("ids" + std::to_string(i))));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      // Stops here because std::stoul would throw on this word.
      ASSERT_NE(line, "none");
      ids.insert(static_cast<DWORD>(std::stoul(line)));
      ++count;
    }
    EXPECT_EQ(count, kIds);
  }
  // The set drops repeats, so 400 entries from 0 to 399 mean that no id was given twice or
  // skipped.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kIds));
  EXPECT_EQ(*ids.begin(), 0u);
  EXPECT_EQ(*ids.rbegin(), static_cast<DWORD>(kProcesses * kIds - 1));
  EXPECT_EQ(Counter(toolclient::kResultCounter), static_cast<DWORD>(kProcesses * kIds));
}

}  // namespace
