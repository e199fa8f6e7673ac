// WQL reading: the query forms the system sends, precedence, literals, and invalid queries with
// the position and the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wmi/lang/wql.h"

namespace platform::wmi::lang {
namespace {

// Pins the WQL parser by handing query text to ParseQuery and comparing either the tree or the
// error that comes back. Accepted SELECTs are compared through ConditionToText, whose parentheses
// make the grouping of AND and OR visible, while association queries are checked field by field.
// Refused queries are checked by offset and by a piece of the reason. Oversized queries come last
// and must end in an error instead of deep recursion. A parse writes into a Query variant and a
// ParseError, and the tests share nothing but the fixture.
class WqlTest : public platform::testing::MachineRootTest {};

struct SelectCase {
  const char* text;
  // Empty stands for `SELECT *`; otherwise the names in the order the query gives them, since the
  // vectors are compared element by element.
  std::vector<std::string> properties;
  const char* className;
  // The text is a normal form, not the input: strings come back in double quotes, `!=` as `<>`,
  // keywords in capitals and numbers in decimal.
  const char* where;  // ConditionToText, "" when there is none
};

// A chain of equal operators groups to the left, so four terms joined by AND print as (((t1 AND
// t2) AND t3) AND t4). Other rewrites pinned here are `= NULL` to IS NULL, `<> NULL` to IS NOT
// NULL, and 0x1F to 31 (1 * 16 + 15).
TEST_F(WqlTest, ParseQuery_SelectForms_GiveTheirTree) {
  const SelectCase cases[] = {
      {R"(SELECT * FROM CKwo_SingleTest WHERE ID = "5")", {}, "CKwo_SingleTest", R"(ID = "5")"},
      {"SELECT TestName FROM CKwo_SingleTest", {"TestName"}, "CKwo_SingleTest", ""},
      {"select ID from CKwo_SingleTest where TestName='MemTest'",
       {"ID"},
       "CKwo_SingleTest",
       R"(TestName = "MemTest")"},
      {"SELECT * FROM CKWO_TestSuiteConfig WHERE TestSuite = 'WinYORB' AND ConfigFile = "
       "'/opt/w/Quick.xml' AND Selected = 'true' AND Lang = 'en' ",
       {},
       "CKWO_TestSuiteConfig",
       R"((((TestSuite = "WinYORB" AND ConfigFile = "/opt/w/Quick.xml") AND Selected = "true") AND Lang = "en"))"},
      {"SELECT * FROM CKWO_TestInfo WHERE TestName <> 'KrellinResult' ",
       {},
       "CKWO_TestInfo",
       R"(TestName <> "KrellinResult")"},
      {"SELECT TestArea FROM CKWO_TestSuiteConfig WHERE ToolName = 'Dravik' AND Lang = 'de' ",
       {"TestArea"},
       "CKWO_TestSuiteConfig",
       R"((ToolName = "Dravik" AND Lang = "de"))"},
      {R"(SELECT * FROM meta_class WHERE __CLASS > "__zzzzzzzzzzz")",
       {},
       "meta_class",
       R"(__CLASS > "__zzzzzzzzzzz")"},
      {R"(SELECT * FROM meta_class WHERE __this ISA "CIM_X")",
       {},
       "meta_class",
       R"(__this ISA "CIM_X")"},
      {"SELECT a, b ,c FROM X", {"a", "b", "c"}, "X", ""},
      // NOT binds tighter than AND, AND tighter than OR.
      {"SELECT * FROM X WHERE a = 1 OR b = 2 AND NOT c = 3",
       {},
       "X",
       "(a = 1 OR (b = 2 AND NOT c = 3))"},
      {"SELECT * FROM X WHERE (a = 1 OR b = 2) AND c = 3", {}, "X", "((a = 1 OR b = 2) AND c = 3)"},
      {"SELECT * FROM X WHERE NOT (a = 1 AND b = 2)", {}, "X", "NOT (a = 1 AND b = 2)"},
      // A literal on the left turns the comparison round.
      {"SELECT * FROM X WHERE 5 < ID", {}, "X", "ID > 5"},
      {"SELECT * FROM X WHERE 'abc' <= Name", {}, "X", R"(Name >= "abc")"},
      {"SELECT * FROM X WHERE a != 1 AND b <> 2", {}, "X", "(a <> 1 AND b <> 2)"},
      {"SELECT * FROM X WHERE a IS NULL OR b IS NOT NULL", {}, "X", "(a IS NULL OR b IS NOT NULL)"},
      {"SELECT * FROM X WHERE a = NULL AND b <> NULL", {}, "X", "(a IS NULL AND b IS NOT NULL)"},
      {"SELECT * FROM X WHERE a = 0x1F AND b = -2 AND c = 1.5 AND d = TRUE AND e = false",
       {},
       "X",
       "((((a = 31 AND b = -2) AND c = 1.5) AND d = TRUE) AND e = FALSE)"},
      {R"(SELECT * FROM X WHERE p = "C:\\dir\"q\" it\'s")", {}, "X", R"(p = "C:\\dir\"q\" it's")"},
      // A backslash before any other character stays.
      {R"(SELECT * FROM X WHERE p = 'C:\Windows')", {}, "X", R"(p = "C:\\Windows")"},
      {"SELECT * FROM X WHERE Name LIKE 'Mem%'", {}, "X", R"(Name LIKE "Mem%")"},
      {"SELECT * FROM X WHERE a>=1 AND b<=2 AND c<3 AND d>4",
       {},
       "X",
       "(((a >= 1 AND b <= 2) AND c < 3) AND d > 4)"},
  };
  for (const SelectCase& c : cases) {
    // The cases share the same assertions, so a failure would not tell which query it belongs to
    // without this trace.
    SCOPED_TRACE(c.text);
    Query query;
    ParseError error;
    // A failed ASSERT leaves the whole test, so the cases after a refused query do not run.
    ASSERT_TRUE(ParseQuery(c.text, query, &error)) << error.position << ": " << error.reason;
    // get_if gives null when the variant holds another kind of query, which has to be ruled out
    // before the fields are read.
    const auto* select = std::get_if<SelectQuery>(&query);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->properties, c.properties);
    EXPECT_EQ(select->className, c.className);
    // A query without WHERE has no condition to dereference; the empty string then matches the ""
    // in the table.
    EXPECT_EQ(select->where ? ConditionToText(*select->where) : std::string(), c.where);
  }
}

TEST_F(WqlTest, ParseQuery_AssociatorsAndReferences_GiveSourceAndKeywords) {
  Query query;
  ParseError error;
  // The two raw strings join into one query, with the space before the class name coming from the
  // end of the first.
  ASSERT_TRUE(ParseQuery(R"(ASSOCIATORS OF {CKWO_SingleTest.ID="257"} WHERE AssocClass = )"
                         R"(CKWO_ManagedSingleTestResult)",
                         query, &error))
      << error.reason;
  // The pointer leads into `query`, which the later parses overwrite, so it is fetched again after
  // each of them.
  const auto* assoc = std::get_if<AssociationQuery>(&query);
  ASSERT_NE(assoc, nullptr);
  EXPECT_FALSE(assoc->references);
  EXPECT_EQ(assoc->source.className, "CKWO_SingleTest");
  // An ASSERT, because the next line indexes the first key.
  ASSERT_EQ(assoc->source.keys.size(), 1u);
  EXPECT_EQ(assoc->source.keys[0].value.AsString(), "257");
  EXPECT_EQ(assoc->assocClass, "CKWO_ManagedSingleTestResult");

  // Covers what the first query leaves out: an unquoted key, keywords in any case, `=` without
  // spaces, several keywords with only blanks between them, and the two flags that take no value.
  ASSERT_TRUE(
      ParseQuery("associators of {CKwo_SingleTest.ID=5} where resultclass = R "
                 "assocclass=A ResultRole = Dependent Role = Antecedent "
                 "RequiredQualifier = Q RequiredAssocQualifier = association "
                 "ClassDefsOnly KeysOnly",
                 query, &error))
      << error.reason;
  assoc = std::get_if<AssociationQuery>(&query);
  ASSERT_NE(assoc, nullptr);
  EXPECT_EQ(assoc->resultClass, "R");
  EXPECT_EQ(assoc->assocClass, "A");
  EXPECT_EQ(assoc->resultRole, "Dependent");
  EXPECT_EQ(assoc->role, "Antecedent");
  EXPECT_EQ(assoc->requiredQualifier, "Q");
  EXPECT_EQ(assoc->requiredAssocQualifier, "association");
  EXPECT_TRUE(assoc->classDefsOnly);
  EXPECT_TRUE(assoc->keysOnly);

  // A '}' inside a quoted key value does not end the path.
  ASSERT_TRUE(
      ParseQuery(R"(REFERENCES OF {C.Name="a}b"} WHERE ResultClass = L Role = X)", query, &error))
      << error.reason;
  assoc = std::get_if<AssociationQuery>(&query);
  ASSERT_NE(assoc, nullptr);
  // Both query forms share one struct, and this flag alone tells REFERENCES from ASSOCIATORS.
  EXPECT_TRUE(assoc->references);
  EXPECT_EQ(assoc->source.keys[0].value.AsString(), "a}b");
  EXPECT_EQ(assoc->resultClass, "L");
  EXPECT_EQ(assoc->role, "X");

  // The WHERE part is optional.
  ASSERT_TRUE(ParseQuery("ASSOCIATORS OF {C.ID=1}", query, &error)) << error.reason;
}

// Offsets count from zero. In `SELECT FROM X` the word FROM starts at 7, where a property name was
// due. When the text ends too early the offset is its length, 13 for `SELECT * FROM`. An unclosed
// quote, parenthesis or brace is reported where it opened, and a repeated keyword at its second
// use.
TEST_F(WqlTest, ParseQuery_InvalidQueries_ReportPositionAndReason) {
  struct Case {
    const char* text;
    std::size_t position;
    // Only a part of the message, so the wording around it can change without breaking the case.
    const char* reason_part;
  };
  const Case cases[] = {
      {"", 0, "expected SELECT"},
      {"UPDATE X", 0, "expected SELECT"},
      {"SELECT FROM X", 7, "property name"},
      {"SELECT * X", 9, "expected FROM"},
      {"SELECT * FROM", 13, "class name"},
      {"SELECT * FROM X WHERE", 21, "condition"},
      {"SELECT * FROM X WHERE a =", 25, "literal"},
      {"SELECT * FROM X WHERE a = 'open", 26, "unterminated"},
      {"SELECT * FROM X WHERE a = b", 26, "literal"},
      {"SELECT * FROM X WHERE a 5", 24, "operator"},
      {"SELECT * FROM X WHERE (a = 1", 22, "missing ')'"},
      {"SELECT * FROM X WHERE a = 1 b = 2", 28, "after the end"},
      {"SELECT * FROM X WHERE a = 1 AND", 31, "condition"},
      {"SELECT * FROM X WHERE a > NULL", 24, "NULL"},
      {"SELECT * FROM X WHERE a IS 5", 27, "NULL after IS"},
      {"SELECT * FROM X WHERE a = 12abc", 26, "invalid number"},
      {"SELECT * FROM X WHERE a = 1 ; DROP", 28, "unexpected character"},
      {"SELECT * FROM X WHERE a LIKE 5", 29, "string pattern"},
      {"ASSOCIATORS {C.ID=1}", 12, "expected OF"},
      {"ASSOCIATORS OF C.ID=1", 15, "'{'"},
      {"ASSOCIATORS OF {C.ID=1", 15, "'}'"},
      {"ASSOCIATORS OF {C.ID=}", 21, "object path"},
      {"ASSOCIATORS OF {C.ID=1} AssocClass = A", 24, "expected WHERE"},
      {"ASSOCIATORS OF {C.ID=1} WHERE Bogus = A", 30, "unknown keyword"},
      {"ASSOCIATORS OF {C.ID=1} WHERE AssocClass A", 41, "'='"},
      {"ASSOCIATORS OF {C.ID=1} WHERE AssocClass = A AssocClass = B", 45, "twice"},
      {"REFERENCES OF {C.ID=1} WHERE AssocClass = A", 29, "unknown keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Query query;
    ParseError error;
    EXPECT_FALSE(ParseQuery(c.text, query, &error));
    // The reason is printed with a wrong offset, because it shows which rule refused the query.
    EXPECT_EQ(error.position, c.position) << error.reason;
    EXPECT_NE(error.reason.find(c.reason_part), std::string::npos) << error.reason;
  }
}

TEST_F(WqlTest, ParseQuery_HostileNesting_IsRefusedNotRecursedInto) {
  Query query;
  ParseError error;
  // None of the parentheses is closed, yet the expected reason is the depth and not a missing ')':
  // the limit has to act on the way down, before the parser reaches the end of the text.
  const std::string deep = "SELECT * FROM X WHERE " + std::string(100000, '(') + "a = 1";
  EXPECT_FALSE(ParseQuery(deep, query, &error));
  EXPECT_NE(error.reason.find("nested too deeply"), std::string::npos);

  // 5001 comparisons without any parentheses. AND groups to the left, so they would still build a
  // tree thousands of levels deep, which a limit on parentheses alone would not catch.
  std::string wide = "SELECT * FROM X WHERE a = 1";
  for (int i = 0; i < 5000; ++i) {
    wide += " AND a = 1";
  }
  EXPECT_FALSE(ParseQuery(wide, query, &error));
  EXPECT_NE(error.reason.find("too many terms"), std::string::npos);

  // Only one comparison here, so the same error shows that each NOT counts as a term too.
  std::string nots = "SELECT * FROM X WHERE ";
  for (int i = 0; i < 5000; ++i) {
    nots += "NOT ";
  }
  nots += "a = 1";
  EXPECT_FALSE(ParseQuery(nots, query, &error));
  EXPECT_NE(error.reason.find("too many terms"), std::string::npos);
}

}  // namespace
}  // namespace platform::wmi::lang
