// CCElevation: the token's elevation from Windows Vista on, always elevated before it, and the
// newer revision's registry override.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cclib/CCElevation.h"
#include "cclib_test_support.h"
#include "platform/testing.h"
#include "platform/token.h"

namespace {

// A simulated Windows version, a thread token and an optional registry value are set up, and
// CCElevation is asked for its verdict. The token stays on the calling thread when a CCElevation
// object is gone, so it is cleared after each case and again in TearDown. The second test looks at
// the registry value alone.
class CCElevationTest : public platform::testing::MachineRootTest {
 protected:
  void TearDown() override { platform::ClearThreadToken(); }
};

TEST_F(CCElevationTest, IsElevated_ByVersionTokenRevisionAndOverride) {
  struct Case {
    const char* name;
    const char* version;
    uid_t thread_uid;  // the thread's token; uid 0 is elevated
    CCLibRevision revision;
    std::optional<DWORD> ignore_check;
    bool elevated;
  };
  // On 6.0 the token of uid 1234 is not elevated unless kNewer finds a non-zero override, so 1u
  // gives true and 0u false. Below 6.0 the answer is true whatever the token and the revision.
  const Case cases[] = {
      {"vista-root", "6.0", 0, CCLibRevision::kStandard, std::nullopt, true},
      {"vista-user", "6.0", 1234, CCLibRevision::kStandard, std::nullopt, false},
      {"vista-user-override-ignored-by-standard", "6.0", 1234, CCLibRevision::kStandard, 1u, false},
      {"vista-user-override", "6.0", 1234, CCLibRevision::kNewer, 1u, true},
      {"vista-user-override-zero", "6.0", 1234, CCLibRevision::kNewer, 0u, false},
      {"vista-user-no-override", "6.0", 1234, CCLibRevision::kNewer, std::nullopt, false},
      {"xp-user", "5.1", 1234, CCLibRevision::kStandard, std::nullopt, true},
      {"nt4-user", "4.0", 1234, CCLibRevision::kNewer, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine root for each case keeps an override written by one from being read by the next.
    platform::testing::ScopedMachineRoot root;
    cclib_test::SetWindowsVersion(c.version);
    if (c.ignore_check)
      cclib_test::SetCommonDword("IgnoreElevationCheck", *c.ignore_check);
    platform::SetThreadToken(c.thread_uid, c.thread_uid, {});
    EXPECT_EQ(CCElevation(c.revision).IsElevated(), c.elevated);
    platform::ClearThreadToken();
  }
}

TEST_F(CCElevationTest, IsIgnoreRegkeySet_ReadsFourBytesOfAnyType) {
  EXPECT_FALSE(CCElevation().IsIgnoreRegkeySet());
  cclib_test::SetCommonDword("IgnoreElevationCheck", 0);
  EXPECT_FALSE(CCElevation().IsIgnoreRegkeySet());
  // Any number but zero counts as set, not just 1.
  cclib_test::SetCommonDword("IgnoreElevationCheck", 7);
  EXPECT_TRUE(CCElevation().IsIgnoreRegkeySet());
  // A text value is read by its first bytes, as the override has always been read.
  cclib_test::SetCommonString("IgnoreElevationCheck", "1");
  // The character "1" is stored as byte 0x31, so the bytes read are not zero.
  EXPECT_TRUE(CCElevation().IsIgnoreRegkeySet());
}

}  // namespace
