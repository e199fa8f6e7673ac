// CCImpersonateClient against the COM layer's call context: only a client that granted
// impersonation or delegation is impersonated, the thread token carries its identity, and
// every way out returns the thread to the process identity.
#include <gtest/gtest.h>

#include "cclib/CCImpersonateClient.h"
#include "cclib_test_support.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/testing.h"
#include "platform/token.h"

namespace {

// ScopedCallContext gives the thread a made-up client, CCImpersonateClient acts on it, and
// platform::ThreadIdentity shows which token the thread ended up with. Client builds that caller
// with a chosen level, and its uid is what ThreadActsAsClient looks for. The context has to be in
// place before ImpersonateClient is called, which otherwise returns RPC_E_CALL_COMPLETE.
constexpr uid_t kClientUid = 4321;

platform::com::CallerIdentity Client(DWORD level) {
  platform::com::CallerIdentity caller;
  caller.pid = 1;
  caller.uid = kClientUid;
  caller.gid = kClientUid;
  caller.impersonation_level = level;
  return caller;
}

// A thread without a token of its own has no identity here and runs as the process, so the value
// is tested before it is read.
bool ThreadActsAsClient() {
  auto identity = platform::ThreadIdentity();
  return identity.has_value() && identity->uid == kClientUid;
}

class CCImpersonateClientTest : public platform::testing::MachineRootTest {};

TEST_F(CCImpersonateClientTest, ImpersonateClient_ByClientLevel) {
  struct Case {
    DWORD granted;
    DWORD level;  // as QueryClientImpersonationLevel reports it
    HRESULT hr;
    bool impersonates;
  };
  // Impersonation begins at level 3. RPC_C_IMP_LEVEL_DEFAULT is reported as 2, the same as
  // IDENTIFY, and is therefore refused.
  const Case cases[] = {
      {RPC_C_IMP_LEVEL_ANONYMOUS, 1, E_FAIL, false}, {RPC_C_IMP_LEVEL_IDENTIFY, 2, E_FAIL, false},
      {RPC_C_IMP_LEVEL_DEFAULT, 2, E_FAIL, false},   {RPC_C_IMP_LEVEL_IMPERSONATE, 3, S_OK, true},
      {RPC_C_IMP_LEVEL_DELEGATE, 4, S_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granted);
    platform::com::ScopedCallContext call(Client(c.granted));
    DWORD level = 0;
    EXPECT_EQ(CCImpersonateClient::QueryClientImpersonationLevel(&level), S_OK);
    EXPECT_EQ(level, c.level);
    EXPECT_FALSE(ThreadActsAsClient());
    {
      // The object ends inside this block while the call context lives on, so a token that is gone
      // afterwards was removed by the destructor and not by the end of the call.
      CCImpersonateClient impersonation;
      EXPECT_EQ(impersonation.ImpersonateClient(), c.hr);
      EXPECT_EQ(impersonation.IsImpersonating(), c.impersonates);
      EXPECT_EQ(ThreadActsAsClient(), c.impersonates);
    }
    // The destructor reverted.
    EXPECT_FALSE(platform::ThreadIdentity().has_value());
  }
}

TEST_F(CCImpersonateClientTest, OutsideACall_ReturnsTheSystemFailure) {
  CCImpersonateClient impersonation;
  EXPECT_EQ(impersonation.ImpersonateClient(), RPC_E_CALL_COMPLETE);
  EXPECT_FALSE(impersonation.IsImpersonating());
  // Reverting when nothing was impersonated is a success, so callers need not check first.
  EXPECT_EQ(impersonation.RevertToSelf(), S_OK);
}

TEST_F(CCImpersonateClientTest, TwiceAndRevert_ImpersonatesOnceAndReturnsToProcess) {
  platform::com::ScopedCallContext call(Client(RPC_C_IMP_LEVEL_IMPERSONATE));
  CCImpersonateClient impersonation;
  EXPECT_EQ(impersonation.ImpersonateClient(), S_OK);
  // The second call returns S_OK without adding a level, so the single RevertToSelf below brings
  // the thread back.
  EXPECT_EQ(impersonation.ImpersonateClient(), S_OK);
  EXPECT_TRUE(ThreadActsAsClient());
  EXPECT_EQ(impersonation.RevertToSelf(), S_OK);
  EXPECT_FALSE(impersonation.IsImpersonating());
  EXPECT_FALSE(platform::ThreadIdentity().has_value());
  // Impersonation belongs to the thread: a revert through one object ends it for another.
  CCImpersonateClient first;
  CCImpersonateClient second;
  EXPECT_EQ(first.ImpersonateClient(), S_OK);
  EXPECT_EQ(second.ImpersonateClient(), S_OK);
  EXPECT_EQ(second.RevertToSelf(), S_OK);
  EXPECT_FALSE(platform::ThreadIdentity().has_value());
}

TEST_F(CCImpersonateClientTest, Windows2000_NeverImpersonates) {
  cclib_test::SetWindowsVersion("5.0");
  platform::com::ScopedCallContext call(Client(RPC_C_IMP_LEVEL_IMPERSONATE));
  CCImpersonateClient impersonation;
  // On 5.0 S_OK does not mean that the client's identity is in use; a caller that depends on it
  // has to ask IsImpersonating.
  EXPECT_EQ(impersonation.ImpersonateClient(), S_OK);
  EXPECT_FALSE(impersonation.IsImpersonating());
  EXPECT_FALSE(platform::ThreadIdentity().has_value());
}

}  // namespace
