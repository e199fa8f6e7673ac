// Which faults each subtest finds with the fills and searches the workers run: a bit that every
// write inverts, a bit stuck at 0 and at 1, two addresses that are one cell (a stuck address
// line), and a fault that shows on the first read only. Where a subtest's own walk cannot see a
// fault, the case says so and expects the pass.
#include <gtest/gtest.h>

#include <string>

#include "dravik/MemTestSubtests.h"
#include "fake_services.h"
#include "fault_injecting_window.h"
#include "platform/testing.h"

namespace dravik {
namespace {

using testing::FakeHost;
using testing::FaultInjectingWindow;
using Fault = FaultInjectingWindow::Fault;

class FaultModelsTest : public platform::testing::MachineRootTest {};

// Windows as small as each subtest allows. Line bounce tests only the first 128 KB of every
// 4 MB section; the stress pattern goes to the three chunks that end inside 512 KB.
constexpr std::size_t kHouseWindow = 65536;
constexpr std::size_t kBounceWindow = 4194304;
constexpr std::size_t kPatternWindow = 65536;
constexpr std::size_t kAddressWindow = 65536;
constexpr std::size_t kFsbWindow = 4 * 131072;
constexpr std::size_t kButterflyWindow = 65536;

// The faulty dword: inside every subtest's reach, in the high half of its qword. Bit 16 of its
// index is 0.
constexpr std::size_t kDword = 5001;
constexpr std::uint32_t kBit = 0x00010000;
// Its partner when address bit 12 is stuck (4096 bytes apart: another 512-byte block, another
// block of the 4096-byte period, the same 128 KB run of the line bounce).
constexpr std::size_t kAliasLine12 = kDword ^ 1024;
// Its partner when address bit 2 is stuck: the other dword of the same qword.
constexpr std::size_t kAliasLine2 = kDword ^ 1;

struct ModelCase {
  const char* name;
  int subtest;
  std::size_t window;
  Fault kind;
  std::size_t dword;
  std::size_t alias;
  int result;  // kPassed: the subtest cannot see this fault
};

const ModelCase kCases[] = {
    // An inverting bit: a write error wherever the subtest compares the dword.
    {"flip/house number", kHouseNr, kHouseWindow, Fault::kFlip, kDword, 0, kWriteFailed},
    {"flip/line bounce", kLineBounce, kBounceWindow, Fault::kFlip, kDword, 0, kCheckFailed},
    {"flip/pattern", kPattern, kPatternWindow, Fault::kFlip, kDword, 0, kWriteFailed},
    {"flip/random pattern", kRandomPattern, kPatternWindow, Fault::kFlip, kDword, 0, kWriteFailed},
    {"flip/random address", kRandomAddress, kAddressWindow, Fault::kFlip, kDword, 0, kCheckFailed},
    {"flip/fsb stress", kFsbStress, kFsbWindow, Fault::kFlip, kDword, 0, kWriteFailed},
    {"flip/butterfly", kButterfly, kButterflyWindow, Fault::kFlip, kDword, 0, kWriteFailed},

    // Stuck at 0. House number writes the index only, whose bit 16 is 0 here: it cannot see a
    // bit stuck at the value the index already has.
    {"stuck 0/house number", kHouseNr, kHouseWindow, Fault::kStuckAt0, kDword, 0, kPassed},
    {"stuck 0/line bounce", kLineBounce, kBounceWindow, Fault::kStuckAt0, kDword, 0, kCheckFailed},
    {"stuck 0/pattern", kPattern, kPatternWindow, Fault::kStuckAt0, kDword, 0, kWriteFailed},
    {"stuck 0/random pattern", kRandomPattern, kPatternWindow, Fault::kStuckAt0, kDword, 0,
     kWriteFailed},
    {"stuck 0/random address", kRandomAddress, kAddressWindow, Fault::kStuckAt0, kDword, 0,
     kCheckFailed},
    // Both fixed patterns of the stress subtest hold 0 in bit 16 of this dword.
    {"stuck 0/fsb stress", kFsbStress, kFsbWindow, Fault::kStuckAt0, kDword, 0, kPassed},
    {"stuck 0/butterfly", kButterfly, kButterflyWindow, Fault::kStuckAt0, kDword, 0, kWriteFailed},

    // Stuck at 1.
    {"stuck 1/house number", kHouseNr, kHouseWindow, Fault::kStuckAt1, kDword, 0, kWriteFailed},
    {"stuck 1/line bounce", kLineBounce, kBounceWindow, Fault::kStuckAt1, kDword, 0, kCheckFailed},
    {"stuck 1/pattern", kPattern, kPatternWindow, Fault::kStuckAt1, kDword, 0, kWriteFailed},
    {"stuck 1/random pattern", kRandomPattern, kPatternWindow, Fault::kStuckAt1, kDword, 0,
     kWriteFailed},
    {"stuck 1/random address", kRandomAddress, kAddressWindow, Fault::kStuckAt1, kDword, 0,
     kCheckFailed},
    {"stuck 1/fsb stress", kFsbStress, kFsbWindow, Fault::kStuckAt1, kDword, 0, kWriteFailed},
    {"stuck 1/butterfly", kButterfly, kButterflyWindow, Fault::kStuckAt1, kDword, 0, kWriteFailed},
    // The feedback register never holds 0, so the random address walk never visits dword 0.
    {"stuck 1 at dword 0/random address", kRandomAddress, kAddressWindow, Fault::kStuckAt1, 0, 0,
     kPassed},

    // Address bit 12 stuck. Line bounce alternates its values with address bits 3 to 5 only.
    {"alias 12/house number", kHouseNr, kHouseWindow, Fault::kAlias, kDword, kAliasLine12,
     kWriteFailed},
    {"alias 12/line bounce", kLineBounce, kBounceWindow, Fault::kAlias, kDword, kAliasLine12,
     kPassed},
    {"alias 12/pattern", kPattern, kPatternWindow, Fault::kAlias, kDword, kAliasLine12,
     kWriteFailed},
    {"alias 12/random pattern", kRandomPattern, kPatternWindow, Fault::kAlias, kDword, kAliasLine12,
     kWriteFailed},
    // The random address walk alternates its value along the walk: it sees two aliased dwords
    // only when they get different values, which for this pair no seed does.
    {"alias 12/random address", kRandomAddress, kAddressWindow, Fault::kAlias, kDword, kAliasLine12,
     kPassed},
    {"alias 12/fsb stress", kFsbStress, kFsbWindow, Fault::kAlias, kDword, kAliasLine12,
     kWriteFailed},
    // Every block holds the same values, but the comparison complements the front block, and
    // through the shared cell its alias, before that one is compared.
    {"alias 12/butterfly", kButterfly, kButterflyWindow, Fault::kAlias, kDword, kAliasLine12,
     kWriteFailed},
    // Address bit 2 stuck: the pattern subtests write both dwords of a qword alike.
    {"alias 2/house number", kHouseNr, kHouseWindow, Fault::kAlias, kDword, kAliasLine2,
     kWriteFailed},
    {"alias 2/pattern", kPattern, kPatternWindow, Fault::kAlias, kDword, kAliasLine2, kPassed},
    {"alias 2/random pattern", kRandomPattern, kPatternWindow, Fault::kAlias, kDword, kAliasLine2,
     kPassed},

    // Wrong on the first read only: a read error, since the second read sees the value written.
    {"first read/house number", kHouseNr, kHouseWindow, Fault::kFirstRead, kDword, 0, kReadFailed},
    {"first read/line bounce", kLineBounce, kBounceWindow, Fault::kFirstRead, kDword, 0,
     kCheckFailed},
    {"first read/pattern", kPattern, kPatternWindow, Fault::kFirstRead, kDword, 0, kReadFailed},
    {"first read/random pattern", kRandomPattern, kPatternWindow, Fault::kFirstRead, kDword, 0,
     kReadFailed},
    {"first read/random address", kRandomAddress, kAddressWindow, Fault::kFirstRead, kDword, 0,
     kCheckFailed},
    {"first read/fsb stress", kFsbStress, kFsbWindow, Fault::kFirstRead, kDword, 0, kReadFailed},
    {"first read/butterfly", kButterfly, kButterflyWindow, Fault::kFirstRead, kDword, 0,
     kWriteFailed},
};

TEST_F(FaultModelsTest, EachSubtestFindsTheFaultsItsWalkCanSee) {
  for (const ModelCase& c : kCases) {
    FaultInjectingWindow memory(c.window);
    memory.Inject(c.kind, c.dword, kBit, c.alias);
    FakeHost host;
    MemTestSubtests<FaultInjectingWindow> subtests(memory, host, 0, true);
    EXPECT_EQ(subtests.Run(c.subtest, false), c.result) << c.name;
    // The stress subtest reports each of its two phases.
    EXPECT_EQ(host.failures.empty(), c.result == kPassed) << c.name;
  }
}

// The kinds of line bounce and random address failures: the second read tells them apart.
TEST_F(FaultModelsTest, LineBounceAndRandomAddressTellReadFromWriteErrors) {
  for (int subtest : {kLineBounce, kRandomAddress}) {
    for (Fault kind : {Fault::kFirstRead, Fault::kStuckAt1}) {
      FaultInjectingWindow memory(subtest == kLineBounce ? kBounceWindow : kAddressWindow);
      memory.Inject(kind, kDword, kBit);
      FakeHost host;
      MemTestSubtests<FaultInjectingWindow> subtests(memory, host, 0, true);
      EXPECT_EQ(subtests.Run(subtest, false), kCheckFailed);
      ASSERT_EQ(host.failures.size(), 1u);
      EXPECT_EQ(host.failures[0].first, kind == Fault::kFirstRead ? kErrorRead : kErrorWrite)
          << subtest << ": " << host.failures[0].second;
    }
  }
}

}  // namespace
}  // namespace dravik
