// Queries against a real wmid: SELECT, WHERE, meta_class and the association queries as a
// client sees them, over a schema compiled into the repository.
#include <algorithm>
#include <functional>

#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/mof_client.h"
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

constexpr const char* kSchema = R"(
#pragma namespace("\\\\.\\root")
instance of __Namespace { Name = "QT"; };
#pragma namespace("\\\\.\\root\\QT")

[abstract] class Base { [key] uint32 ID; };
[Marked] class Edge : Base {
  string Name;
  boolean Flag;
  datetime When;
  char16 Letter;
  string Tags[];
};
class SubEdge : Edge { string Extra; };
class Person { [key] string name; };
[association, Strong] class Knows { [key] Person ref Who; [key] Edge ref Whom; };

instance of Edge { ID = 1; Name = "one"; Flag = TRUE; When = "20261215101500.000000+060";
                   Letter = "A"; Tags = {"a"}; };
instance of Edge { ID = 2; Name = "two"; Flag = FALSE; When = "20261215120000.000000+000"; };
instance of SubEdge { ID = 3; Name = "three"; Extra = "人気"; };
instance of Person { name = "Mike"; };
instance of Knows { Who = "Person.name=\"Mike\""; Whom = "Edge.ID=1"; };
)";

using Rows = std::vector<std::string>;

class WmidQuery : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    lang::SessionMofTarget target;
    lang::MofCompileReport report;
    ASSERT_EQ(lang::CompileMofBuffer(kSchema, "schema.mof", {}, &target, report), S_OK)
        << report.status.message << " line " << report.status.firstLine;
    session_ = Open("root\\QT");
    ASSERT_TRUE(session_);
  }

  // What a query gives, sorted: the ID of each instance, "class:Name" for each class.
  std::vector<std::string> Run(const std::string& query, HRESULT* hr) {
    std::vector<Object> list;
    *hr = session_->ExecQuery("WQL", query, 0, &list);
    std::vector<std::string> rows;
    for (const Object& o : list) {
      if (o.IsClass()) {
        rows.push_back("class:" + o.classDef->name);
      } else {
        const Value* id = o.instance->Find("ID");
        rows.push_back(id != nullptr ? ValueToText(*id) : o.instance->className);
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Compiles more MOF into root\QT.
  static HRESULT CompileMore(const char* mof, lang::MofCompileReport* report) {
    lang::SessionMofTarget target;
    lang::MofCompileOptions options;
    options.defaultNamespace = "root\\QT";
    return lang::CompileMofBuffer(mof, "more.mof", options, &target, *report);
  }

  // A query that succeeds with these rows.
  void ExpectRows(const char* query, const Rows& expected) {
    SCOPED_TRACE(query);
    HRESULT hr;
    Rows rows = Run(query, &hr);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_EQ(rows, expected);
  }

  std::unique_ptr<Session> session_;
};

TEST_F(WmidQuery, SelectAndWhere_AnswerAsWmiDoes) {
  struct Case {
    const char* query;
    HRESULT hr;
    Rows rows;
  } cases[] = {
      // System properties.
      {"SELECT * FROM Edge WHERE __RELPATH = 'Edge.ID=1'", S_OK, {"1"}},
      {"SELECT * FROM Edge WHERE __RELPATH = 'SubEdge.ID=3'", S_OK, {"3"}},
      {"SELECT * FROM Edge WHERE __PATH LIKE '%\\root\\QT:Edge.ID=2'", S_OK, {"2"}},
      {"SELECT * FROM Edge WHERE __NAMESPACE LIKE 'root_QT'", S_OK, {"1", "2", "3"}},
      {"SELECT * FROM Edge WHERE __DYNASTY = 'Base'", S_OK, {"1", "2", "3"}},
      {"SELECT * FROM Edge WHERE __PROPERTY_COUNT = 6", S_OK, {"1", "2"}},
      {"SELECT * FROM Edge WHERE __CLASS = 'SubEdge'", S_OK, {"3"}},
      // The whole class tree.
      {"SELECT * FROM Edge WHERE __this ISA 'Edge'", S_OK, {"1", "2", "3"}},
      {"SELECT * FROM Base WHERE __this ISA 'SubEdge'", S_OK, {"3"}},
      {"SELECT * FROM meta_class WHERE __this ISA 'Base'",
       S_OK,
       {"class:Base", "class:Edge", "class:SubEdge"}},
      {"SELECT * FROM meta_class WHERE __SUPERCLASS = 'Edge'", S_OK, {"class:SubEdge"}},
      {"SELECT __CLASS, __DERIVATION FROM meta_class WHERE __DYNASTY = 'Base' AND __CLASS <> "
       "'Base'",
       S_OK,
       {"class:Edge", "class:SubEdge"}},
      // Typed comparisons: a moment in any UTC offset, a character.
      {"SELECT * FROM Edge WHERE When = '20261215091500.000000+000'", S_OK, {"1"}},
      {"SELECT * FROM Edge WHERE When > '20261215110000.000000-030'", S_OK, {"2"}},
      {"SELECT * FROM Edge WHERE Letter = 'A'", S_OK, {"1"}},
      {"SELECT * FROM Edge WHERE Flag = TRUE", S_OK, {"1"}},
      {"SELECT * FROM Edge WHERE ID = '2'", S_OK, {"2"}},
      // LIKE takes the text's characters, not its bytes.
      {"SELECT * FROM SubEdge WHERE Extra LIKE '人_'", S_OK, {"3"}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '人___'", S_OK, {}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '__'", S_OK, {"3"}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '[人]気'", S_OK, {"3"}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '[^気]気'", S_OK, {"3"}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '[^人]%'", S_OK, {}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '%気'", S_OK, {"3"}},
      {"SELECT * FROM SubEdge WHERE Extra LIKE '%_気'", S_OK, {"3"}},
      // Queries WMI refuses.
      {"SELECT * FROM Edge WHERE NoSuchProp = 1", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Edge WHERE ID = 'abc'", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Edge WHERE Tags = 'a'", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Edge WHERE Name ISA 'Edge'", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Edge WHERE Flag < TRUE", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Edge WHERE Letter = 'AB'", WBEM_E_INVALID_QUERY, {}},
      {"SELECT Name FROM meta_class", WBEM_E_INVALID_QUERY, {}},
      {"SELECT Nope FROM Edge", WBEM_E_INVALID_QUERY, {}},
      {"SELECT * FROM Nowhere", WBEM_E_INVALID_CLASS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HRESULT hr;
    Rows rows = Run(c.query, &hr);
    EXPECT_EQ(hr, c.hr) << std::hex << hr;
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(WmidQuery, AssociationKeywords_AnswerAsWmiDoes) {
  struct Case {
    const char* query;
    Rows rows;
  } cases[] = {
      {"ASSOCIATORS OF {Person.name='Mike'}", {"1"}},
      {"ASSOCIATORS OF {Person.name=\"Mike\"} WHERE ClassDefsOnly", {"class:Edge"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly", {"class:Edge"}},
      {"REFERENCES OF {Edge} WHERE SchemaOnly", {"class:Knows"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredAssocQualifier = Strong", {"1"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredAssocQualifier = Weak", {}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredQualifier = Marked", {"1"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredQualifier = Plain", {}},
      {"REFERENCES OF {Edge.ID=1} WHERE RequiredQualifier = Strong", {"Knows"}},
      {"REFERENCES OF {Edge.ID=1} WHERE RequiredQualifier = Weak", {}},
      {"ASSOCIATORS OF {Edge.ID=1} WHERE ResultClass = Person", {"Person"}},
  };
  for (const Case& c : cases)
    ExpectRows(c.query, c.rows);
}

// An association subclass that narrows a reference takes part only where its narrower class
// does: the schema queries list exactly the classes that may meet.
TEST_F(WmidQuery, SchemaOnly_AnAssociationThatNarrowsAReference_AnswersExactly) {
  lang::MofCompileReport report;
  ASSERT_EQ(CompileMore("class KnowsSub : Knows { SubEdge ref Whom; };", &report), S_OK)
      << report.status.message;
  struct Case {
    const char* query;
    Rows rows;
  } cases[] = {
      {"REFERENCES OF {Edge} WHERE SchemaOnly", {"class:Knows"}},
      {"REFERENCES OF {SubEdge} WHERE SchemaOnly", {"class:Knows", "class:KnowsSub"}},
      {"REFERENCES OF {Person} WHERE SchemaOnly", {"class:Knows", "class:KnowsSub"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly", {"class:Edge", "class:SubEdge"}},
      {"ASSOCIATORS OF {Edge} WHERE SchemaOnly", {"class:Person"}},
      {"REFERENCES OF {SubEdge} WHERE ResultClass = KnowsSub SchemaOnly", {"class:KnowsSub"}},
  };
  for (const Case& c : cases)
    ExpectRows(c.query, c.rows);
}

// The qualifier filters pick association classes in schema queries as they pick association
// instances: RequiredQualifier on the association (REFERENCES) or the other end (ASSOCIATORS),
// RequiredAssocQualifier on the association.
TEST_F(WmidQuery, QualifierFilters_PickSchemaAndInstanceAnswersAlike) {
  lang::MofCompileReport report;
  ASSERT_EQ(
      CompileMore(
          "[association, Loose] class Likes { [key] Person ref Who; [key] Person ref Whom; };\n"
          "instance of Person { name = \"Ann\"; };\n"
          "instance of Likes { Who = \"Person.name=\\\"Mike\\\"\"; "
          "Whom = \"Person.name=\\\"Ann\\\"\"; };\n",
          &report),
      S_OK)
      << report.status.message;
  struct Case {
    const char* query;
    Rows rows;
  } cases[] = {
      {"REFERENCES OF {Person} WHERE SchemaOnly", {"class:Knows", "class:Likes"}},
      {"REFERENCES OF {Person} WHERE SchemaOnly RequiredQualifier = Strong", {"class:Knows"}},
      {"REFERENCES OF {Person} WHERE RequiredQualifier = Loose SchemaOnly", {"class:Likes"}},
      {"REFERENCES OF {Person} WHERE SchemaOnly RequiredQualifier = Marked", {}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly", {"class:Edge", "class:Person"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly RequiredAssocQualifier = Strong", {"class:Edge"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly RequiredAssocQualifier = Loose", {"class:Person"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly RequiredQualifier = Marked", {"class:Edge"}},
      {"ASSOCIATORS OF {Person} WHERE SchemaOnly RequiredQualifier = Marked "
       "RequiredAssocQualifier = Loose",
       {}},
      // The same filters on an instance path.
      {"REFERENCES OF {Person.name='Mike'} WHERE RequiredQualifier = Loose", {"Likes"}},
      {"REFERENCES OF {Person.name='Mike'} WHERE RequiredQualifier = Strong", {"Knows"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredAssocQualifier = Loose", {"Person"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredQualifier = Marked", {"1"}},
      {"ASSOCIATORS OF {Person.name='Mike'} WHERE RequiredQualifier = Marked "
       "RequiredAssocQualifier = Loose",
       {}},
  };
  for (const Case& c : cases)
    ExpectRows(c.query, c.rows);
}

TEST_F(WmidQuery, PropertyListsAndKeysOnly_CutTheClassToWhatWasAsked) {
  auto names = [](const Object& o) {
    std::vector<std::string> out;
    for (const PropertyDef& p : o.classDef->properties)
      out.push_back(p.name);
    return out;
  };
  std::vector<Object> list;
  ASSERT_EQ(session_->ExecQuery("WQL", "SELECT Name FROM Edge WHERE ID = 1", 0, &list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(list[0]), (std::vector<std::string>{"ID", "Name"}));
  EXPECT_EQ(list[0].instance->Find("Flag"), nullptr);
  ASSERT_NE(list[0].instance->Find("Name"), nullptr);
  EXPECT_EQ(list[0].instance->Find("Name")->AsString(), "one");

  ASSERT_EQ(
      session_->ExecQuery("WQL", "ASSOCIATORS OF {Person.name='Mike'} WHERE KeysOnly", 0, &list),
      S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(list[0]), (std::vector<std::string>{"ID"}));

  // The full class still comes whole.
  ASSERT_EQ(session_->ExecQuery("WQL", "SELECT * FROM Edge WHERE ID = 1", 0, &list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(list[0]).size(), 6u);
}

// wmid keeps what it read of the repository between queries: every kind of change, followed
// by the query that was answered just before it, shows the change.
TEST_F(WmidQuery, EveryWriteKind_ShowsInTheNextQuery) {
  auto compile = [](const char* mof) {
    lang::MofCompileReport report;
    return CompileMore(mof, &report);
  };
  auto edge = [](std::uint32_t id, const char* name) {
    Instance i;
    i.className = "Edge";
    i.Set("ID", Value::Unsigned(id));
    i.Set("Name", Value::String(name));
    return i;
  };
  auto fresh = [](bool withLevel) {
    ClassDef c;
    c.name = "Fresh";
    c.superclass = "Edge";
    if (withLevel)
      c.properties = {Prop("Level", CIM_UINT32)};
    return c;
  };
  struct Case {
    const char* what;
    std::function<HRESULT()> write;
    const char* query;
    Rows rows;
  } cases[] = {
      {"new instance", [&] { return session_->PutInstance(edge(4, "four"), 0, nullptr); },
       "SELECT * FROM Base", {"1", "2", "3", "4"}},
      {"changed instance", [&] { return session_->PutInstance(edge(1, "uno"), 0, nullptr); },
       "SELECT * FROM Edge WHERE Name = 'uno'", {"1"}},
      {"deleted instance", [&] { return session_->DeleteInstance("Edge.ID=2", 0); },
       "SELECT * FROM Edge", {"1", "3", "4"}},
      {"new subclass", [&] { return session_->PutClass(fresh(false), 0); },
       "SELECT * FROM meta_class WHERE __this ISA 'Base'",
       {"class:Base", "class:Edge", "class:Fresh", "class:SubEdge"}},
      {"instance of the new subclass",
       [&] {
         Instance i = edge(5, "five");
         i.className = "Fresh";
         return session_->PutInstance(i, 0, nullptr);
       },
       "SELECT * FROM Base", {"1", "3", "4", "5"}},
      {"changed class, its instance kept in force mode",
       [&] { return session_->PutClass(fresh(true), WBEM_FLAG_UPDATE_FORCE_MODE); },
       "SELECT * FROM Fresh WHERE Level IS NULL", {"5"}},
      {"deleted class with its subclasses", [&] { return session_->DeleteClass("Edge", 0); },
       "SELECT * FROM Base", {}},
      {"compiled MOF", [&] { return compile("instance of Person { name = \"Ann\"; };"); },
       "SELECT * FROM Person", {"Person", "Person"}},
      {"namespace deleted and made again",
       [&] {
         HRESULT hr = Open("root")->DeleteInstance("__NAMESPACE.Name=\"QT\"", 0);
         if (FAILED(hr))
           return hr;
         return compile(R"(#pragma namespace("\\\\.\\root")
instance of __Namespace { Name = "QT"; };
#pragma namespace("\\\\.\\root\\QT")
class Person { [key] string name; };
instance of Person { name = "Zed"; };)");
       },
       "SELECT * FROM Person", {"Person"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HRESULT hr;
    Rows before = Run(c.query, &hr);
    ASSERT_EQ(c.write(), S_OK);
    Rows after = Run(c.query, &hr);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_EQ(after, c.rows);
    EXPECT_NE(before, after);
  }
}

TEST_F(WmidQuery, SingleQuotedKeys_NameTheObject) {
  Object o;
  EXPECT_EQ(session_->GetObject("Person.name='Mike'", 0, &o), S_OK);
  EXPECT_EQ(session_->GetObject("Person.name='Mi\\'ke'", 0, &o), WBEM_E_NOT_FOUND);
  EXPECT_EQ(session_->GetObject("Person.name='Mike", 0, &o), WBEM_E_INVALID_OBJECT_PATH);
}

}  // namespace
}  // namespace platform::wmi::testing
