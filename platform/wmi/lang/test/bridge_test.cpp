// The service's language seam answered by the language library.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "lang_bridge.h"
#include "platform/testing.h"

namespace platform::wmi::lang_bridge {
namespace {

class BridgeTest : public platform::testing::MachineRootTest {};

TEST_F(BridgeTest, ParseQuery_MapsEveryForm) {
  std::string error;
  auto select = ParseQuery("SELECT ID, TestName FROM CKwo_SingleTest WHERE ID = \"5\"", &error);
  ASSERT_TRUE(select) << error;
  EXPECT_EQ(select->kind, Query::Kind::kSelect);
  EXPECT_EQ(select->properties, (std::vector<std::string>{"ID", "TestName"}));
  EXPECT_EQ(select->className, "CKwo_SingleTest");
  EXPECT_FALSE(select->metaClass);
  EXPECT_NE(select->where, nullptr);

  auto meta = ParseQuery(R"(SELECT * FROM meta_class WHERE __CLASS > "__zzzzzzzzzzz")", &error);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->metaClass);

  auto assoc = ParseQuery(
      R"(ASSOCIATORS OF {CKWO_SingleTest.ID="5"} WHERE AssocClass = A ResultClass = R)", &error);
  ASSERT_TRUE(assoc);
  EXPECT_EQ(assoc->kind, Query::Kind::kAssociators);
  EXPECT_EQ(assoc->sourcePath, R"(CKWO_SingleTest.ID="5")");
  EXPECT_EQ(assoc->assocClass, "A");
  EXPECT_EQ(assoc->resultClass, "R");

  auto refs = ParseQuery("REFERENCES OF {R.ID=1} WHERE ClassDefsOnly", &error);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->kind, Query::Kind::kReferences);
  EXPECT_TRUE(refs->classDefsOnly);

  EXPECT_FALSE(ParseQuery("SELECT * FROM X WHERE a = ", &error));
  EXPECT_EQ(error, "position 26: expected a literal");
}

TEST_F(BridgeTest, Matches_ComparesByTheValuesKinds) {
  const std::map<std::string, Value> values = {
      {"id", Value::Signed(257)},
      {"testname", Value::String("MemTest")},
      {"selected", Value::Boolean(true)},
      {"__class", Value::String("Derived")},
      {"__derivation", Value::MakeArray({Value::String("Base")})},
  };
  PropertyLookup lookup = [&](std::string_view name) -> std::optional<Value> {
    std::string key(name);
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<Value>(it->second);
  };
  struct Case {
    const char* where;
    bool match;
  };
  const Case cases[] = {
      {"ID = \"257\"", true},      {"ID > 256 AND TestName = 'memtest'", true},
      {"Selected = 'true'", true}, {"Selected = FALSE", false},
      {"__this ISA 'Base'", true}, {"__this ISA 'Other'", false},
      {"Missing IS NULL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string error;
    auto query = ParseQuery(std::string("SELECT * FROM X WHERE ") + c.where, &error);
    ASSERT_TRUE(query) << error;
    EXPECT_EQ(Matches(*query, lookup), c.match);
  }
  auto all = ParseQuery("SELECT * FROM X", nullptr);
  ASSERT_TRUE(all);
  EXPECT_TRUE(Matches(*all, lookup));
}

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
