// WQL evaluation and execution: typed comparisons, case, NULL, precedence, query checks,
// meta_class, ASSOCIATORS OF and REFERENCES OF over a namespace compiled from MOF.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/lang/query.h"

namespace platform::wmi::lang {
namespace {

// A QuerySource over one namespace of a MemoryMofTarget.
class MemorySource : public QuerySource {
 public:
  // Keeps a reference to the target, not a copy, so the target must outlive this source.
  MemorySource(MemoryMofTarget& target, std::string ns) : target_(target), ns_(std::move(ns)) {}

  std::shared_ptr<const ClassDef> FindClass(std::string_view name) override {
    return target_.GetClass(ns_, name);
  }
  // Appends to out without clearing it first, as Instances does.
  HRESULT Classes(std::vector<std::shared_ptr<const ClassDef>>& out) override {
    for (const std::string& name : target_.ClassNames(ns_)) {
      out.push_back(target_.GetClass(ns_, name));
    }
    return kWbemNoError;
  }
  // Goes through every class of the namespace and takes the instances of those that are className
  // or derive from it, so asking for Item also gives the SpecialItem with ID 4. The target has to
  // return just the instances of the exact class it is asked for, or derived ones would appear
  // twice.
  HRESULT Instances(std::string_view className,
                    std::vector<std::shared_ptr<const Instance>>& out) override {
    for (const std::string& name : target_.ClassNames(ns_)) {
      if (IsA(name, className)) {
        for (Instance& i : target_.Instances(ns_, name)) {
          out.push_back(std::make_shared<Instance>(std::move(i)));
        }
      }
    }
    return kWbemNoError;
  }
  // Has no index: it builds the key path of each instance of the class and its subclasses and
  // compares it with the wanted one. The first match wins.
  HRESULT GetInstance(const ObjectPath& path, std::shared_ptr<const Instance>& out) override {
    std::vector<std::shared_ptr<const Instance>> all;
    Instances(path.className, all);
    for (const auto& i : all) {
      auto cls = target_.GetClass(ns_, i->className);
      auto p = MakeInstancePath(*i, *cls);
      ObjectPath wanted = path;
      // Takes the instance's actual class, so that a path written with a base class still matches.
      // Item.ID=4 finds the SpecialItem with that ID; without this step the class names would
      // differ.
      wanted.className = i->className;
      // An instance with a key that has neither value nor default gives no path and is passed
      // over.
      if (p && PathsEqual(*p, wanted)) {
        out = i;
        return kWbemNoError;
      }
    }
    return kWbemNotFound;
  }
  std::string NamespaceText() const override { return ns_; }

 private:
  // Climbs from the class through its superclasses and compares names without case. A class counts
  // as its own ancestor: for SpecialItem and "item" the first step fails and the second, at Item,
  // succeeds.
  bool IsA(const std::string& name, std::string_view ancestor) {
    auto cls = target_.GetClass(ns_, name);
    while (cls) {
      if (NameEquals(cls->name, ancestor)) {
        return true;
      }
      if (cls->superclass.empty()) {
        return false;
      }
      cls = target_.GetClass(ns_, cls->superclass);
    }
    // Reached when a class named in the chain cannot be found in the namespace.
    return false;
  }

  // Owned by the fixture.
  MemoryMofTarget& target_;
  std::string ns_;
};

constexpr char kSchema[] = R"(
#pragma namespace("\\\\.\\root")
instance of __Namespace { Name = "T"; };
#pragma namespace("\\\\.\\root\\T")

class Item {
  [key] sint32 ID;
  string Name;
  uint8 Small;
  sint16 State;
  boolean Selected;
  real64 Ratio;
  uint64 Big;
  datetime When;
  string Missing;
  string Tags[];
};
class SpecialItem : Item { string Extra; };

instance of Item { ID = 1; Name = "MemTest"; Small = 200; State = 2; Selected = TRUE;
                   Ratio = 0.5; Big = 18446744073709551615; When = "20261215101500.000000+060"; };
instance of Item { ID = 2; Name = "memtest"; Small = 5; State = 6; Selected = FALSE;
                   Ratio = 1.25; Big = 7; };
instance of Item { ID = 3; Name = "CdTest"; Small = 0; State = 3; Selected = TRUE; Ratio = -2; };
instance of SpecialItem { ID = 4; Name = "Krellin"; State = 5; Extra = "x"; };

class Result { [key] sint32 ID; sint16 TestResult; };
class Error { [key] sint32 ID; sint32 ErrorCode; };
[association] class HasResult { [key] Item ref Antecedent; [key] Result ref Dependent; };
[association] class HasError { [key] Result ref Antecedent; [key] Error ref Dependent; };

instance of Result as $R10 { ID = 10; TestResult = 1; };
instance of Result as $R11 { ID = 11; TestResult = 3; };
instance of Error as $E20 { ID = 20; ErrorCode = 0xB07; };
instance of Error as $E21 { ID = 21; ErrorCode = 7; };
instance of HasResult { Antecedent = "Item.ID=1"; Dependent = $R10; };
instance of HasResult { Antecedent = "\\\\.\\root\\T:Item.ID=1"; Dependent = $R11; };
instance of HasResult { Antecedent = "Item.ID=4"; Dependent = "Result.ID=99"; };
instance of HasError { Antecedent = $R11; Dependent = $E20; };
instance of HasError { Antecedent = $R11; Dependent = $E21; };
)";

// Each test gets its own fixture object and so a freshly compiled namespace.
class QueryTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MofCompileReport report;
    // A fatal failure in SetUp keeps the test body from running, so a schema error is reported
    // once, with its line, and not as many wrong query results.
    ASSERT_EQ(CompileMofBuffer(kSchema, "schema.mof", {}, &target_, report), kWbemNoError)
        << report.status.message << " line " << report.status.firstLine;
  }

  // IDs (or class names) of what the query returns, sorted.
  std::vector<std::string> Run(const std::string& text, HRESULT expected = kWbemNoError) {
    MemorySource source(target_, "root\\T");
    std::vector<QueryObject> out;
    ParseError error;
    // Does not stop on a mismatch, so the IDs are still collected and compared by the caller.
    EXPECT_EQ(RunQuery(text, source, out, &error), expected) << error.reason;
    std::vector<std::string> ids;
    for (const QueryObject& o : out) {
      // A result without an instance is a class, as from meta_class, ClassDefsOnly or SchemaOnly,
      // and is listed by its name.
      if (o.instance) {
        const Value* id = o.instance->Find("ID");
        // Association instances have no ID and appear as "?", so for them only the number of
        // results is useful.
        ids.push_back(id ? ValueToText(*id) : "?");
      } else {
        ids.push_back(o.classDef->name);
      }
    }
    // Sorting makes the tests independent of result order. It is text order, so "10" would come
    // before "2", and expected lists must be written that way.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  MemoryMofTarget target_;
};

using Ids = std::vector<std::string>;

// Literals are compared as the property's type, not as they are written. Small holds 200, which as
// a signed byte would be -56 and fail "> 100"; Big holds the largest 64-bit value, which read as
// signed would be -1. Text folds case, so Name > 'd' gives MemTest, memtest and Krellin but not
// CdTest. A comparison with a NULL property is simply false, so NOT turns it true and NOT Missing
// = 'x' gives every item, while Small = NULL acts as IS NULL.
TEST_F(QueryTest, Select_ComparesInThePropertysType) {
  struct Case {
    const char* where;
    Ids ids;
  };
  const Case cases[] = {
      {R"(ID = "2")", {"2"}},  // a quoted number compares as the number
      {"ID = 2.0", {"2"}},
      {"ID <> 2", {"1", "3", "4"}},
      {"ID != 2", {"1", "3", "4"}},
      {"ID > 1 AND ID <= 3", {"2", "3"}},
      {"ID >= 0x3", {"3", "4"}},
      {"3 > ID", {"1", "2"}},
      {"Name = 'MEMTEST'", {"1", "2"}},  // text without case
      {"Name > 'd'", {"1", "2", "4"}},
      {"Name < 'D'", {"3"}},
      {"Name LIKE 'mem%'", {"1", "2"}},
      {"Name LIKE '_d%'", {"3"}},
      {"Name LIKE '[ck]%'", {"3", "4"}},
      {"Small > 100", {"1"}},  // an unsigned 8-bit value
      {"Small = -1", {}},
      {"State = 2 OR State = 3", {"1", "3"}},
      {"Selected = TRUE", {"1", "3"}},
      {"Selected = 'true'", {"1", "3"}},
      {"Selected = 0", {"2"}},
      {"Selected <> 'FALSE'", {"1", "3"}},
      {"Ratio < 0", {"3"}},
      {"Ratio = 0.5", {"1"}},
      {"Ratio > '1'", {"2"}},
      {"Big = 18446744073709551615", {"1"}},
      {"Big > 9223372036854775807", {"1"}},
      {"Big < 10", {"2"}},
      {"When = '20261215101500.000000+060'", {"1"}},
      {"When IS NULL", {"2", "3", "4"}},
      {"When IS NOT NULL", {"1"}},
      {"Missing IS NULL", {"1", "2", "3", "4"}},
      {"Missing = 'x'", {}},
      {"Missing <> 'x'", {}},  // NULL compares neither equal nor unequal
      {"NOT Missing = 'x'", {"1", "2", "3", "4"}},
      {"Small = NULL", {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Run(std::string("SELECT * FROM Item WHERE ") + c.where), c.ids);
  }
}

// NOT binds tighter than AND, and AND tighter than OR. The first row tells the two readings apart:
// item 2 has State 6, so the AND part is false and only ID 1 remains. Grouping the OR first would
// give nothing, since neither item 1 nor item 2 has State 3.
TEST_F(QueryTest, Select_PrecedenceOfNotAndOr) {
  struct Case {
    const char* where;
    Ids ids;
  };
  const Case cases[] = {
      {"ID = 1 OR ID = 2 AND State = 3", {"1"}},
      {"(ID = 1 OR ID = 2) AND State = 6", {"2"}},
      {"NOT ID = 1 AND NOT ID = 2", {"3", "4"}},
      {"NOT (ID = 1 OR ID = 2)", {"3", "4"}},
      {"NOT NOT ID = 4", {"4"}},
      {"ID = 1 AND State = 2 OR ID = 3 AND State = 3", {"1", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Run(std::string("SELECT * FROM Item WHERE ") + c.where), c.ids);
  }
}

// __CLASS and __SUPERCLASS describe the object's actual class, not the one in FROM, so they can
// pick the SpecialItem out of a query on Item.
TEST_F(QueryTest, Select_SubclassesAndSystemProperties) {
  EXPECT_EQ(Run("SELECT * FROM Item"), (Ids{"1", "2", "3", "4"}));
  EXPECT_EQ(Run("SELECT * FROM SpecialItem"), (Ids{"4"}));
  EXPECT_EQ(Run("SELECT * FROM Item WHERE __CLASS = 'specialitem'"), (Ids{"4"}));
  EXPECT_EQ(Run("SELECT * FROM Item WHERE __this ISA 'SpecialItem'"), (Ids{"4"}));
  EXPECT_EQ(Run("SELECT * FROM Item WHERE __RELPATH = 'Item.ID=2'"), (Ids{"2"}));
  // The raw string leaves the doubled backslashes for the query parser to unescape, so the value
  // compared is \\.\root\T:Item.ID=3.
  EXPECT_EQ(Run(R"(SELECT * FROM Item WHERE __PATH = "\\\\.\\root\\T:Item.ID=3")"), (Ids{"3"}));
  EXPECT_EQ(Run("SELECT * FROM Item WHERE __GENUS = 2 AND __SUPERCLASS = 'Item'"), (Ids{"4"}));
}

// The property names reach the caller in the order written, next to the class definition of the
// object found.
TEST_F(QueryTest, Select_PropertyListIsKeptForTheCaller) {
  MemorySource source(target_, "root\\T");
  std::vector<QueryObject> out;
  ASSERT_EQ(RunQuery("SELECT Name, State FROM Item WHERE ID = 1", source, out), kWbemNoError);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].selected, (std::vector<std::string>{"Name", "State"}));
  EXPECT_EQ(out[0].classDef->name, "Item");
}

// Positions count from zero and point at what is wrong: the class name at 14, a property at 25, a
// literal that does not convert at 30. LIKE on a number and ISA on an ordinary property are
// reported at the property, not at the operator. A WHERE with nothing after it is reported at the
// text length, 24.
TEST_F(QueryTest, Select_InvalidAgainstTheClass_ReportsPosition) {
  struct Case {
    const char* text;
    HRESULT hr;
    std::size_t position;
  };
  const Case cases[] = {
      {"SELECT * FROM Nothing", kWbemInvalidClass, 14},
      {"SELECT Bogus FROM Item", kWbemInvalidQuery, 7},
      {"SELECT * FROM Item WHERE Bogus = 1", kWbemInvalidQuery, 25},
      {"SELECT * FROM Item WHERE ID = 'five'", kWbemInvalidQuery, 30},
      {"SELECT * FROM Item WHERE Selected = 'maybe'", kWbemInvalidQuery, 36},
      {"SELECT * FROM Item WHERE Tags = 'a'", kWbemInvalidQuery, 25},
      {"SELECT * FROM Item WHERE ID LIKE '1%'", kWbemInvalidQuery, 25},
      {"SELECT * FROM Item WHERE Name ISA 'X'", kWbemInvalidQuery, 25},
      {"SELECT * FROM meta_class WHERE Name = 'x'", kWbemInvalidQuery, 31},
      {"SELECT * FROM Item WHERE", kWbemInvalidQuery, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MemorySource source(target_, "root\\T");
    std::vector<QueryObject> out;
    ParseError error;
    EXPECT_EQ(RunQuery(c.text, source, out, &error), c.hr);
    EXPECT_EQ(error.position, c.position) << error.reason;
    EXPECT_FALSE(error.reason.empty());
    // A refused query must leave no partial results behind.
    EXPECT_TRUE(out.empty());
  }
}

// For meta_class the candidates are class definitions, and ISA includes the named class itself as
// well as those derived from it.
TEST_F(QueryTest, MetaClass_SelectsClassesBySystemProperties) {
  EXPECT_EQ(Run(R"(SELECT * FROM meta_class WHERE __CLASS = "item")"), (Ids{"Item"}));
  EXPECT_EQ(Run(R"(SELECT * FROM meta_class WHERE __SUPERCLASS = "Item")"), (Ids{"SpecialItem"}));
  EXPECT_EQ(Run(R"(SELECT * FROM meta_class WHERE __this ISA "Item")"),
            (Ids{"Item", "SpecialItem"}));
  // User classes sort after "__zzzzzzzzzzz" once letters fold to lower case; system classes
  // ("__NAMESPACE") before it.
  EXPECT_EQ(Run(R"(SELECT * FROM meta_class WHERE __CLASS > "__zzzzzzzzzzz")"),
            (Ids{"Error", "HasError", "HasResult", "Item", "Result", "SpecialItem"}));
  // Evaluates the same condition on a system class directly, without needing one among the
  // namespace's results. Folding decides the outcome: "_" sorts before lower-case letters but
  // after upper-case ones, so an unfolded "Item" would fall on the wrong side. "__namespace" is
  // lower because n comes before z.
  ClassDef system;
  system.name = "__NAMESPACE";
  ClassLookup lookup(system);
  Query query;
  ASSERT_TRUE(ParseQuery(R"(SELECT * FROM meta_class WHERE __CLASS > "__zzzzzzzzzzz")", query));
  EXPECT_FALSE(Evaluate(*std::get<SelectQuery>(query).where, lookup));
}

TEST_F(QueryTest, Associators_FollowTheAssociationToItsOtherEnd) {
  // The source spelt as the callers do: another case and a quoted key.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {CKWO_X.ID="1"} WHERE AssocClass = HasResult)", kWbemNotFound),
            Ids{});
  // Finds both results although one association holds a relative reference and the other a full
  // path, so references have to be compared as paths and not as text.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {ITEM.ID="1"} WHERE AssocClass = HasResult)"), (Ids{"10", "11"}));
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Item.ID=1} WHERE ResultClass = Result)"), (Ids{"10", "11"}));
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result.ID="11"} WHERE AssocClass = HasError)"),
            (Ids{"20", "21"}));
  // Both directions: the result sees its item through HasResult and its errors through HasError.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result.ID=11})"), (Ids{"1", "20", "21"}));
  // ResultRole names the property that holds the result, while Role names the one that holds the
  // source. Result 11 is the Antecedent of its two errors and the Dependent of item 1, so the two
  // filters split its neighbours without overlap.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result.ID=11} WHERE ResultRole = Dependent)"),
            (Ids{"20", "21"}));
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result.ID=11} WHERE Role = Dependent)"), (Ids{"1"}));
  // The source exists but has no such association, which is success with an empty list. A source
  // that does not exist gives kWbemNotFound, as with Item.ID=77 below.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result.ID=10} WHERE AssocClass = HasError)"), Ids{});
  // A reference to a missing instance names nothing.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {SpecialItem.ID=4})"), Ids{});
  // Two results of one class give that class once.
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Item.ID=1} WHERE ClassDefsOnly)"), (Ids{"Result"}));
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Item.ID=77})", kWbemNotFound), Ids{});
}

TEST_F(QueryTest, References_GiveTheAssociationInstances) {
  MemorySource source(target_, "root\\T");
  std::vector<QueryObject> out;
  ASSERT_EQ(RunQuery(R"(REFERENCES OF {Result.ID=11} WHERE ResultClass = HasError)", source, out),
            kWbemNoError);
  ASSERT_EQ(out.size(), 2u);
  for (const QueryObject& o : out) {
    EXPECT_EQ(o.classDef->name, "HasError");
    const Value* dependent = o.instance->Find("Dependent");
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(dependent, nullptr);
    // Accepts either reference, since the order of results is not fixed. Both were written as
    // aliases in the schema and are stored as relative paths.
    EXPECT_TRUE(dependent->AsString() == "Error.ID=20" || dependent->AsString() == "Error.ID=21");
  }
  // One HasResult and two HasError instances refer to Result 11. Only the latter hold it as
  // Antecedent, which gives the 2 below.
  EXPECT_EQ(Run(R"(REFERENCES OF {Result.ID=11})").size(), 3u);
  EXPECT_EQ(Run(R"(REFERENCES OF {Result.ID=11} WHERE Role = Antecedent)").size(), 2u);
  EXPECT_EQ(Run(R"(REFERENCES OF {Result.ID=11} WHERE ClassDefsOnly)"),
            (Ids{"HasError", "HasResult"}));
}

// The source is a class name without keys, so the answer comes from the types the association
// classes declare for their references. REFERENCES gives the associations themselves, ASSOCIATORS
// the classes at their other ends.
TEST_F(QueryTest, SchemaOnly_NamesTheAssociationClassesOfAClass) {
  EXPECT_EQ(Run(R"(REFERENCES OF {Result} WHERE SchemaOnly)"), (Ids{"HasError", "HasResult"}));
  EXPECT_EQ(Run(R"(ASSOCIATORS OF {Result} WHERE SchemaOnly)"), (Ids{"Error", "Item"}));
}

TEST_F(QueryTest, Evaluate_ThroughACallersOwnLookup) {
  // A lookup that knows values only (no CIM types) still compares by the values' kinds.
  class Plain : public PropertyLookup {
   public:
    // CIM_EMPTY tells the evaluator that no declared type is known, leaving it only the kind of
    // the value to go by.
    std::optional<TypedValue> Find(std::string_view name) const override {
      if (NameEquals(name, "State")) {
        return TypedValue{Value::Signed(2), CIM_EMPTY};
      }
      if (NameEquals(name, "Name")) {
        return TypedValue{Value::String("MemTest"), CIM_EMPTY};
      }
      // An unknown name behaves like NULL in Evaluate: IS NULL is true, a comparison is false and
      // its NOT is true. RunQuery differs, as it checks names against the class and refuses
      // unknown ones.
      return std::nullopt;
    }
    // Has to be defined for the interface; none of the conditions below uses ISA.
    bool IsA(std::string_view) const override { return false; }
  };
  Plain lookup;
  struct Case {
    const char* where;
    bool result;
  };
  const Case cases[] = {
      {"State = '2'", true},  {"State > 1 AND Name = 'memtest'", true},
      {"State < 2", false},   {"Unknown IS NULL", true},
      {"Unknown = 1", false}, {"NOT Unknown = 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Query query;
    // Parsing takes no source, so class X need not exist. Each text has a WHERE part, which the
    // dereference of where below relies on.
    ASSERT_TRUE(ParseQuery(std::string("SELECT * FROM X WHERE ") + c.where, query));
    EXPECT_EQ(Evaluate(*std::get<SelectQuery>(query).where, lookup), c.result);
  }
}

}  // namespace
}  // namespace platform::wmi::lang
