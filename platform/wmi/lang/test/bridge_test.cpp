// The service's language seam answered by the language library.
#include <gtest/gtest.h>

#include "lang_bridge.h"
#include "platform/testing.h"

namespace platform::wmi::lang_bridge {
namespace {

class BridgeTest : public platform::testing::MachineRootTest {};

TEST_F(BridgeTest, ParsePath_KeepsQuotedKeysAsText) {
  auto path = ParsePath(R"(\\.\root\QEVV1:CKwo_SingleTest.ID="5")");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->nameSpace, "root\\QEVV1");
  ASSERT_EQ(path->keys.size(), 1u);
  EXPECT_EQ(path->keys[0].value.kind(), Value::Kind::kString);
  EXPECT_FALSE(ParsePath("Cls.ID="));
}

}  // namespace
}  // namespace platform::wmi::lang_bridge
