// Queries against a real wmid: SELECT, WHERE, meta_class and the association queries as a
// client sees them, over a schema compiled into the repository.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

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
class Word { [key] string Text; uint32 ID; };
instance of Word { Text = "Ünï"; ID = 1; };
instance of Word { Text = "Straße"; ID = 2; };
instance of Word { Text = "Kelvin \x212A"; ID = 3; };
)";

using Rows = std::vector<std::string>;

// gtest builds a new fixture object and runs SetUp for each test. The tests add, change and delete
// classes and instances, and their expected rows hold only when they begin with exactly what
// kSchema declares.
class WmidQuery : public WmiTest {
 protected:
  // The base class's SetUp must come first, since compiling and opening both need what it
  // prepares. A failed ASSERT here returns at once, and gtest then skips the test body, so no test
  // runs with a null session_.
  void SetUp() override {
    WmiTest::SetUp();
    lang::SessionMofTarget target;
    lang::MofCompileReport report;
    ASSERT_EQ(lang::CompileMofBuffer(kSchema, "schema.mof", {}, &target, report), S_OK)
        << report.status.message << " line " << report.status.firstLine;
    // Opened only after the compile: root\QT does not exist until the MOF has made it.
    session_ = Open("root\\QT");
    ASSERT_TRUE(session_);
  }

  // What a query gives, sorted: the ID of each instance, "class:Name" for each class.
  std::vector<std::string> Run(const std::string& query, HRESULT* hr) {
    // The list goes through text so that classes and instances can be compared in one vector. The
    // HRESULT goes back through hr and is not checked here, because some callers expect a refusal;
    // for a refused query they expect an empty list too.
    std::vector<Object> list;
    *hr = session_->ExecQuery("WQL", query, 0, &list);
    std::vector<std::string> rows;
    for (const Object& o : list) {
      if (o.IsClass()) {
        rows.push_back("class:" + o.classDef->name);
      } else {
        // Classes without an ID property give their class name instead: Knows yields "Knows", and
        // two Person instances yield "Person" twice. Such rows prove how many were found and of
        // which class, not which ones.
        const Value* id = o.instance->Find("ID");
        rows.push_back(id != nullptr ? ValueToText(*id) : o.instance->className);
      }
    }
    // Sorted so that no expected list depends on the order in which a query delivers. The sort is
    // by text, so "10" would come before "2"; expected rows have to be written in that order.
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
    // Puts the query into every failure message below. The checks are EXPECT, not ASSERT, so one
    // wrong answer does not stop the caller's loop over the remaining queries.
    SCOPED_TRACE(query);
    HRESULT hr;
    Rows rows = Run(query, &hr);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_EQ(rows, expected);
  }

  std::unique_ptr<Session> session_;
};

TEST_F(WmidQuery, SelectAndWhere_AnswerAsWmiDoes) {
  // Some rows rest on counting. Edge has six properties (ID, Name, Flag, When, Letter, Tags) and
  // SubEdge a seventh, so __PROPERTY_COUNT = 6 leaves out 3. Edge 1's When is 10:15 at +060
  // minutes, which is 09:15 UTC and equals the +000 literal. 11:00 at -030 is 11:30 UTC, so only
  // edge 2, at 12:00 UTC, lies after it. In LIKE 'root_QT' the underscore stands for the one
  // backslash.
  struct Case {
    // The LIKE patterns on Extra tell characters from bytes: its text is two characters but six
    // bytes in UTF-8, so '__' must match, while '人___', one character and three more, would match
    // only if bytes were counted. On Word, ß equals the capital ẞ, one character for one, but
    // never SS, so 'STRASSE' and '%SSE' find nothing. The Kelvin sign equals a plain k, which
    // gives row 3.
    const char* query;
    HRESULT hr;
    // What Run must return, so in sorted order. It is empty both for a refused query and for one
    // that is valid but matches nothing; hr tells the two apart.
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
      // Texts compare without case beyond ASCII, one character against one: no character
      // becomes two, and an accent is no case.
      {"SELECT * FROM Word WHERE Text = 'ünï'", S_OK, {"1"}},
      {"SELECT * FROM Word WHERE Text = 'ÜNÏ'", S_OK, {"1"}},
      {"SELECT * FROM Word WHERE Text <> 'ünï'", S_OK, {"2", "3"}},
      {"SELECT * FROM Word WHERE Text = 'unï'", S_OK, {}},
      {"SELECT * FROM Word WHERE Text LIKE 'ün_'", S_OK, {"1"}},
      {"SELECT * FROM Word WHERE Text LIKE '[ü]%'", S_OK, {"1"}},
      {"SELECT * FROM Word WHERE Text LIKE '%SSE'", S_OK, {}},
      {"SELECT * FROM Word WHERE Text = 'STRASSE'", S_OK, {}},
      {"SELECT * FROM Word WHERE Text = 'STRAẞE'", S_OK, {"2"}},
      {"SELECT * FROM Word WHERE Text = 'kelvin k'", S_OK, {"3"}},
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
  // These queries only read, so the cases do not depend on each other and can be added or moved
  // freely.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HRESULT hr;
    Rows rows = Run(c.query, &hr);
    EXPECT_EQ(hr, c.hr) << std::hex << hr;
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(WmidQuery, AssociationKeywords_AnswerAsWmiDoes) {
  // There is no HRESULT here because ExpectRows demands S_OK: a filter that matches nothing, such
  // as Weak or Plain, is an empty answer and not an error. The only Knows instance joins Mike to
  // edge 1, hence the single rows. With ClassDefsOnly the same walk from the instance gives the
  // class of what it found, while SchemaOnly starts from a class path and looks at class
  // declarations alone.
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
  // KnowsSub inherits Who and narrows Whom from Edge to SubEdge. It therefore cannot refer to a
  // plain Edge and is absent from REFERENCES OF {Edge}, yet it appears for SubEdge and, through
  // the inherited Who, for Person. On the other side, Person's associators gain SubEdge beside
  // Edge.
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
  // Both ends of Likes are Person, so Person becomes an associator of itself in the schema
  // answers. The quotes are escaped twice: the C++ literal turns \\\" into \", which MOF in turn
  // reads as a quote inside the string, giving Person.name="Mike".
  ASSERT_EQ(
      CompileMore(
          "[association, Loose] class Likes { [key] Person ref Who; [key] Person ref Whom; };\n"
          "instance of Person { name = \"Ann\"; };\n"
          "instance of Likes { Who = \"Person.name=\\\"Mike\\\"\"; "
          "Whom = \"Person.name=\\\"Ann\\\"\"; };\n",
          &report),
      S_OK)
      << report.status.message;
  // Two filters together must hold for the same association and end. Marked with Loose is empty:
  // Edge is Marked but is reached through Knows, which is Strong, and Likes is Loose but leads to
  // Person, which is not Marked. REFERENCES with Marked is empty as well, since that filter looks
  // at the association class and not at its ends.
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
  // Reads the class definition delivered with the object, not the instance's values, so it shows
  // whether the definition itself was cut down. The order counts in the comparisons: ID, inherited
  // from Base, comes before Name.
  auto names = [](const Object& o) {
    std::vector<std::string> out;
    for (const PropertyDef& p : o.classDef->properties)
      out.push_back(p.name);
    return out;
  };
  std::vector<Object> list;
  // The same list serves all three queries, so the size checks also depend on ExecQuery replacing
  // what the list held before.
  ASSERT_EQ(session_->ExecQuery("WQL", "SELECT Name FROM Edge WHERE ID = 1", 0, &list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  // ID was not in the property list but comes along because it is the key; without it the object
  // could not be named by a path.
  EXPECT_EQ(names(list[0]), (std::vector<std::string>{"ID", "Name"}));
  // Edge 1 does have Flag = TRUE in the repository, so a missing value here means that the
  // property was cut away and not that it was unset.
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
  // Asked last on purpose: the two cut-down answers before it must not have altered the definition
  // that later queries get. All six properties of Edge have to be there again.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(list[0]).size(), 6u);
}

// Every stored instance a client reads says who stored it, also cut down to a property list or
// found through an association; a class says nothing.
TEST_F(WmidQuery, StoredInstances_SayWhoStoredThem) {
  // The schema was compiled by this very process, so its effective user is the one expected as the
  // owner. It is held as an optional to compare directly with storedBy, where an empty value would
  // be unequal.
  const std::optional<std::uint32_t> me = static_cast<std::uint32_t>(::geteuid());
  std::vector<Object> found;
  // Three ways to reach a stored instance: cut to a property list, as the association itself, and
  // as the far end of an association. Each finds exactly one object, so found[0] is the one meant.
  for (const char* query : {"SELECT Name FROM Edge WHERE ID = 1", "REFERENCES OF {Edge.ID=1}",
                            "ASSOCIATORS OF {Person.name='Mike'}"}) {
    ASSERT_EQ(session_->ExecQuery("WQL", query, 0, &found), S_OK) << query;
    ASSERT_EQ(found.size(), 1u) << query;
    EXPECT_EQ(found[0].instance->storedBy, me) << query;
    // Starts as CIM_EMPTY so that the check for CIM_UINT32 below can pass only if
    // SystemPropertyValue has set the type.
    CimType type = CIM_EMPTY;
    std::optional<Value> owner = SystemPropertyValue(*found[0].classDef, found[0].instance.get(),
                                                     "root\\QT", "__OWNER", &type);
    ASSERT_TRUE(owner.has_value()) << query;
    EXPECT_EQ(type, CIM_UINT32);
    EXPECT_EQ(owner->AsUnsigned(), *me) << query;
  }
  Object edge;
  ASSERT_EQ(session_->GetObject("SubEdge.ID=3", 0, &edge), S_OK);
  EXPECT_EQ(edge.instance->storedBy, me);
  ASSERT_EQ(session_->GetObject("Edge", 0, &edge), S_OK);
  CimType type = CIM_EMPTY;
  // With no instance to ask, __OWNER still exists as a property for the class, but its value is
  // null.
  EXPECT_TRUE(SystemPropertyValue(*edge.classDef, nullptr, "root\\QT", "__OWNER", &type)->IsNull());
}

// wmid keeps what it read of the repository between queries: every kind of change, followed
// by the query that was answered just before it, shows the change.
TEST_F(WmidQuery, EveryWriteKind_ShowsInTheNextQuery) {
  // The report is local and dropped: the loop below needs only the HRESULT, which must be S_OK.
  auto compile = [](const char* mof) {
    lang::MofCompileReport report;
    return CompileMore(mof, &report);
  };
  // Sets just the key and the name. With a new ID the put creates an instance; with ID 1 it hits
  // the stored edge and changes it.
  auto edge = [](std::uint32_t id, const char* name) {
    Instance i;
    i.className = "Edge";
    i.Set("ID", Value::Unsigned(id));
    i.Set("Name", Value::String(name));
    return i;
  };
  // The two forms differ only by Level, so putting the second over the first is a change of class
  // while an instance of Fresh is already stored.
  auto fresh = [](bool withLevel) {
    ClassDef c;
    c.name = "Fresh";
    c.superclass = "Edge";
    if (withLevel)
      c.properties = {Prop("Level", CIM_UINT32)};
    return c;
  };
  // A sequence, not independent cases: each write starts from what the earlier ones left. Edge 4
  // is added, 2 deleted and 5 stored in Fresh, which is why the later lists read 1, 3, 4, 5.
  // Deleting Edge takes SubEdge, Fresh and their instances with it and leaves Base empty.
  // Inserting or moving a case changes the expected rows of those after it.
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
         // The helper always writes "Edge", so the class name is replaced before the put.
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
         // A namespace is an instance in its parent, so it is deleted through a session on root.
         // session_ stays open on root\QT through the deletion and the new compile, and the next
         // query goes through that same session. It must see only Zed, not Mike and Ann from the
         // namespace that was there before.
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
    // Asked before the write so that wmid has this very answer at hand when the change arrives.
    // Its HRESULT is not checked, since the query may not be valid yet: Level does not exist in
    // Fresh until the write adds it.
    Rows before = Run(c.query, &hr);
    // ASSERT rather than EXPECT, because every later case builds on this write.
    ASSERT_EQ(c.write(), S_OK);
    Rows after = Run(c.query, &hr);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_EQ(after, c.rows);
    // Guards the table itself: if the write did not alter the answer, a stale answer would pass
    // the check above and the case would prove nothing.
    EXPECT_NE(before, after);
  }
}

TEST_F(WmidQuery, SingleQuotedKeys_NameTheObject) {
  Object o;
  EXPECT_EQ(session_->GetObject("Person.name='Mike'", 0, &o), S_OK);
  // The escaped quote belongs to the key, which reads Mi'ke. The path is therefore well formed and
  // the answer is "not found"; a parser that ended the string at that quote would call the path
  // invalid, as for the unclosed string below.
  EXPECT_EQ(session_->GetObject("Person.name='Mi\\'ke'", 0, &o), WBEM_E_NOT_FOUND);
  EXPECT_EQ(session_->GetObject("Person.name='Mike", 0, &o), WBEM_E_INVALID_OBJECT_PATH);
}

// An instance as "K=\"a\",V=7": its values (or its class's defaults) in property order,
// strings quoted, so that a number and its text differ.
std::string Render(const Object& o) {
  std::string out;
  // Goes by the class definition, so a property that the changed class no longer has cannot show
  // up, and one it gained shows its default.
  for (const PropertyDef& p : o.classDef->properties) {
    const Value* v = o.instance->Find(p.name);
    // A value that is absent and one that is null are treated alike: both fall back to the class
    // default. If that is null too, the property is left out, so an unset W does not appear in the
    // expected text.
    if (v == nullptr || v->IsNull())
      v = &p.defaultValue;
    if (v->IsNull())
      continue;
    // The quotes are what make a conversion visible: uint32 7 is rendered as V=7, and after the
    // change to string as V="7".
    out += (out.empty() ? "" : ",") + p.name + "=" +
           (v->kind() == Value::Kind::kString ? QuoteString(v->AsString()) : ValueToText(*v));
  }
  return out;
}

// A change of a class that holds instances or has subclasses, as WMI rules it: refused in the
// compatible and safe modes while anything stored would be left behind, taken in force mode
// with the instances made to fit or deleted. Whatever stays is got by its path.
TEST_F(WmidQuery, ClassChanges_OverStoredInstancesAndSubclasses_AsWmiRulesThem) {
  // Each case compiles `before`, then compiles `change` over it with `flags`, and looks at what is
  // left. In force mode stored keys are converted too: "1" becomes 1 while "x" has no number and
  // its instance goes; "01" and "1" both become 1, so just one of them can stay. A subclass whose
  // uint32 W clashes with the new string W is dropped only if nothing is stored in it or below it;
  // otherwise the whole change is refused.
  struct Case {
    const char* what;
    const char* before;  // "C@" stands for the case's own class names
    const char* change;
    // 0 is the compatible mode, the strictest of the three: it refuses a change over even an empty
    // subclass, which safe mode takes as long as the subclass still fits.
    LONG flags;
    HRESULT hr;
    Rows instances;            // of C@ and its subclasses afterwards, rendered, sorted
    // Only the case where force mode drops the subclass sets this to false. A refused change must
    // leave the subclass in place, so the default holds there as well.
    bool subclassKept = true;  // C@s, when `before` declares it
  } cases[] = {
      {"a new property, no instances",
       "class C@ { [key] string K; uint32 V; };",
       "class C@ { [key] string K; uint32 V; string W; };",
       0,
       S_OK,
       {}},
      {"a property of another type over an instance",
       "class C@ { [key] string K; uint32 V; };\ninstance of C@ { K = \"a\"; V = 7; };",
       "class C@ { [key] string K; string V; };",
       0,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\",V=7"}},
      {"the same in safe mode",
       "class C@ { [key] string K; uint32 V; };\ninstance of C@ { K = \"a\"; V = 7; };",
       "class C@ { [key] string K; string V; };",
       WBEM_FLAG_UPDATE_SAFE_MODE,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\",V=7"}},
      {"the same in force mode: the value converted",
       "class C@ { [key] string K; uint32 V; };\ninstance of C@ { K = \"a\"; V = 7; };",
       "class C@ { [key] string K; string V; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=\"a\",V=\"7\""}},
      {"a property removed in force mode",
       "class C@ { [key] string K; uint32 V; };\ninstance of C@ { K = \"a\"; V = 7; };",
       "class C@ { [key] string K; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=\"a\""}},
      {"a key added",
       "class C@ { [key] string K; };\ninstance of C@ { K = \"a\"; };",
       "class C@ { [key] string K; [key] string K2; };",
       0,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\""}},
      {"a key added in force mode: the instance without it goes",
       "class C@ { [key] string K; };\ninstance of C@ { K = \"a\"; };",
       "class C@ { [key] string K; [key] string K2; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {}},
      {"a key with a default added in force mode",
       "class C@ { [key] string K; };\ninstance of C@ { K = \"a\"; };",
       "class C@ { [key] string K; [key] string K2 = \"z\"; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=\"a\",K2=\"z\""}},
      {"a key of another type in force mode: what does not convert goes",
       "class C@ { [key] string K; };\ninstance of C@ { K = \"1\"; };\n"
       "instance of C@ { K = \"x\"; };",
       "class C@ { [key] uint32 K; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=1"}},
      {"keys that become one in force mode: the first keeps them",
       "class C@ { [key] string K; };\ninstance of C@ { K = \"01\"; };\n"
       "instance of C@ { K = \"1\"; };",
       "class C@ { [key] uint32 K; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=1"}},
      {"a new description over an instance",
       "class C@ { [key] string K; uint32 V; };\ninstance of C@ { K = \"a\"; V = 7; };",
       "[Description(\"d\")] class C@ { [key] string K; uint32 V = 3; };",
       0,
       S_OK,
       {"K=\"a\",V=7"}},
      {"a subclass",
       "class C@ { [key] string K; };\nclass C@s : C@ { };",
       "class C@ { [key] string K; string W; };",
       0,
       WBEM_E_CLASS_HAS_CHILDREN,
       {}},
      {"a subclass in safe mode",
       "class C@ { [key] string K; };\nclass C@s : C@ { };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_SAFE_MODE,
       S_OK,
       {}},
      {"a subclass that no longer fits, in safe mode",
       "class C@ { [key] string K; };\nclass C@s : C@ { uint32 W; };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_SAFE_MODE,
       WBEM_E_CLASS_HAS_CHILDREN,
       {}},
      {"a subclass that no longer fits, in force mode: it has an instance, nothing changes",
       "class C@ { [key] string K; };\nclass C@s : C@ { uint32 W; };\n"
       "instance of C@s { K = \"a\"; W = 1; };\ninstance of C@ { K = \"b\"; };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\",W=1", "K=\"b\""}},
      {"the same, the instance below the subclass's own subclass",
       "class C@ { [key] string K; };\nclass C@s : C@ { uint32 W; };\nclass C@t : C@s { };\n"
       "instance of C@t { K = \"a\"; W = 1; };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\",W=1"}},
      {"a subclass that no longer fits and holds nothing, in force mode: it goes",
       "class C@ { [key] string K; };\nclass C@s : C@ { uint32 W; };\n"
       "instance of C@ { K = \"b\"; };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=\"b\""},
       false},
      {"an instance of a subclass, in safe mode",
       "class C@ { [key] string K; };\nclass C@s : C@ { };\ninstance of C@s { K = \"a\"; };",
       "class C@ { [key] string K; string W; };",
       WBEM_FLAG_UPDATE_SAFE_MODE,
       WBEM_E_CLASS_HAS_INSTANCES,
       {"K=\"a\""}},
      {"an instance of a subclass, in force mode: kept",
       "class C@ { [key] string K; uint32 V; };\nclass C@s : C@ { };\n"
       "instance of C@s { K = \"a\"; V = 5; };",
       "class C@ { [key] string K; sint64 V; string W = \"w\"; };",
       WBEM_FLAG_UPDATE_FORCE_MODE,
       S_OK,
       {"K=\"a\",V=5,W=\"w\""}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets class names of its own, C1, C2 and so on, so that classes and instances left
    // by one case cannot disturb the next in the shared namespace.
    const std::string name = "C" + std::to_string(++number);
    auto named = [&](std::string text) {
      // Replaces each C@ in turn. For number 12, "class C@s : C@" becomes "class C12s : C12". The
      // loop ends because the inserted name contains no C@ itself.
      for (std::size_t at; (at = text.find("C@")) != std::string::npos;)
        text.replace(at, 2, name);
      return text;
    };
    lang::MofCompileReport report;
    ASSERT_EQ(CompileMore(named(c.before).c_str(), &report), S_OK) << report.status.message;
    lang::SessionMofTarget target;
    lang::MofCompileOptions options;
    options.defaultNamespace = "root\\QT";
    // The update mode travels in classFlags. CompileMore has no parameter for it, so the options
    // are built here instead.
    options.classFlags = c.flags;
    const HRESULT compiled =
        lang::CompileMofBuffer(named(c.change), "change.mof", options, &target, report);
    // A compile that fails does not return the cause itself; that stands in the report's status.
    // So S_OK is taken from the return value, and the error code from status.hRes.
    EXPECT_EQ(compiled == S_OK ? S_OK : report.status.hRes, c.hr)
        << std::hex << report.status.hRes << " " << report.status.message;
    // The class is the changed one when the change was taken, the old one when not.
    Object cls;
    ASSERT_EQ(session_->GetObject(name, 0, &cls), S_OK);
    // W is the marker for a change that was taken: the class must have it exactly when the case
    // expects S_OK and the new text declares it. The leading space in " W" makes the search match
    // a declared name. In refused cases W may exist in the subclass, but the base must still lack
    // it.
    EXPECT_EQ(cls.classDef->FindProperty("W") != nullptr,
              c.hr == S_OK && named(c.change).find(" W") != std::string::npos);
    Object sub;
    // Looks for the declaration "C12s :" in the text, so cases without a subclass skip the check.
    // A class derived from the subclass does not match, since there the name is followed by a
    // brace.
    if (named(c.before).find(name + "s :") != std::string::npos) {
      EXPECT_EQ(session_->GetObject(name + "s", 0, &sub), c.subclassKept ? S_OK : WBEM_E_NOT_FOUND);
    }
    std::vector<Object> list;
    // Flag 0 also lists the instances of subclasses, which the expected rows include.
    ASSERT_EQ(session_->EnumInstances(name, 0, &list), S_OK);
    Rows rows;
    for (const Object& o : list) {
      rows.push_back(Render(o));
      // Nothing left that its path does not reach.
      Object again;
      // The path is built from the values as they are now. When a key changed type, as from "1" to
      // 1, the instance must also be found under its new path; an instance that is listed but
      // still filed under its old key fails here.
      EXPECT_EQ(session_->GetObject(RelativePath(*o.classDef, o.instance.get()), 0, &again), S_OK)
          << RelativePath(*o.classDef, o.instance.get());
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.instances);
  }
}

// Key values name one instance in the whole hierarchy of the class that declares the keys: it
// is found, changed and deleted by the path of any class above it, and no other class of the
// hierarchy can hold the same keys beside it.
TEST_F(WmidQuery, KeysOfAHierarchy_NameOneInstance_ReachedByTheBaseClassPath) {
  lang::MofCompileReport report;
  // KB declares the key, and KS1 and KS2 are siblings below it. At first only KS1 holds an
  // instance, with the key "a".
  ASSERT_EQ(CompileMore(R"(class KB { [key] string K; string P; };
class KS1 : KB { string X; };
class KS2 : KB { };
instance of KS1 { K = "a"; X = "x"; };)",
                        &report),
            S_OK)
      << report.status.message;
  // Leaves P and X unset, as only the class and the key matter for the collisions.
  auto instance = [](const char* cls, const char* key) {
    Instance i;
    i.className = cls;
    i.Set("K", Value::String(key));
    return i;
  };
  // The steps run in order on shared state. While KS1 holds "a", neither KS2 nor KB may take it,
  // and "A" counts as the same key; a put to KS1 itself is an update. Once the instance is deleted
  // by the KB path, KS2 may have the key, and the KB path that led to KS1 leads to KS2. The Word
  // steps show the same folding beyond ASCII: "KELVIN K" reaches the text that ends in the Kelvin
  // sign.
  struct Step {
    const char* what;
    std::function<HRESULT(Object*)> run;
    HRESULT hr;
    const char* found;  // the class of the object got, "" for none
  } steps[] = {
      {"got by the base class's path",
       [&](Object* o) { return session_->GetObject("KB.K=\"a\"", 0, o); }, S_OK, "KS1"},
      {"its keys without case", [&](Object* o) { return session_->GetObject("KB.K=\"A\"", 0, o); },
       S_OK, "KS1"},
      {"not by a sibling's path",
       [&](Object* o) { return session_->GetObject("KS2.K=\"a\"", 0, o); }, WBEM_E_NOT_FOUND, ""},
      {"a sibling with the same keys",
       [&](Object*) { return session_->PutInstance(instance("KS2", "a"), 0, nullptr); },
       WBEM_E_ALREADY_EXISTS, ""},
      {"the base with the same keys",
       [&](Object*) { return session_->PutInstance(instance("KB", "A"), 0, nullptr); },
       WBEM_E_ALREADY_EXISTS, ""},
      {"the same class again: an update",
       [&](Object*) { return session_->PutInstance(instance("KS1", "a"), 0, nullptr); }, S_OK, ""},
      {"a key beyond ASCII without case",
       [&](Object* o) { return session_->GetObject("Word.Text=\"ÜNÏ\"", 0, o); }, S_OK, "Word"},
      {"a key that folds to ASCII",
       [&](Object* o) { return session_->GetObject("Word.Text=\"KELVIN K\"", 0, o); }, S_OK,
       "Word"},
      {"deleted by the base class's path",
       [&](Object*) { return session_->DeleteInstance("KB.K=\"a\"", 0); }, S_OK, ""},
      {"gone", [&](Object* o) { return session_->GetObject("KS1.K=\"a\"", 0, o); },
       WBEM_E_NOT_FOUND, ""},
      {"the sibling may have the keys now",
       [&](Object*) { return session_->PutInstance(instance("KS2", "a"), 0, nullptr); }, S_OK, ""},
      {"and is got by the base class's path",
       [&](Object* o) { return session_->GetObject("KB.K=\"a\"", 0, o); }, S_OK, "KS2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A new object for each step, so that a result left from an earlier step cannot pass for this
    // one's. Steps that put, delete or fail leave it without an instance, which the last check
    // reads as "".
    Object o;
    EXPECT_EQ(step.run(&o), step.hr);
    EXPECT_EQ(o.instance ? o.instance->className : std::string(), step.found);
  }
}

// A qualifier declaration put as an instance is one a later compile can read, or it is
// refused, as the compiler refuses it in a MOF.
TEST_F(WmidQuery, QualifierDeclarationsPutDirectly_AreCheckedAsACompileReadsThem) {
  // Builds the instance form of a qualifier declaration. `value` is MOF source text and not the
  // value itself, so a string brings its own quotes: "\"ms\"" stands for ms. A null `value` leaves
  // the property unset, which means no default. Empty `scopes` give an empty array, the "no scope"
  // case.
  auto declaration = [](const char* name, std::uint32_t type, const char* value,
                        std::vector<const char*> scopes, std::int32_t flavor) {
    Instance i;
    i.className = "__QualifierDeclaration";
    i.Set("Name", Value::String(name));
    i.Set("Type", Value::Unsigned(type));
    Value::Array words;
    for (const char* s : scopes)
      words.push_back(Value::String(s));
    i.Set("Scope", Value::MakeArray(std::move(words)));
    i.Set("Flavor", Value::Signed(flavor));
    if (value != nullptr)
      i.Set("Value", Value::String(value));
    return i;
  };
  // Each refused case has one thing wrong and the rest valid, so its error code can come only from
  // that. "1; class Sneak { }" begins with a good uint32 but goes on after it: the text has to be
  // one value and nothing more.
  struct Case {
    const char* what;
    Instance put;
    HRESULT hr;
  } cases[] = {
      {"an unknown type", declaration("Odd", 9999, nullptr, {"property"}, 3),
       WBEM_E_INVALID_QUALIFIER_TYPE},
      {"a reference type", declaration("Odd", CIM_REFERENCE, nullptr, {"property"}, 3),
       WBEM_E_INVALID_QUALIFIER_TYPE},
      {"an unterminated value", declaration("Odd", CIM_STRING, "\"open", {"property"}, 3),
       WBEM_E_INVALID_PARAMETER},
      {"a value of another type", declaration("Odd", CIM_UINT32, "\"text\"", {"property"}, 3),
       WBEM_E_TYPE_MISMATCH},
      {"more than a value", declaration("Odd", CIM_UINT32, "1; class Sneak { }", {"property"}, 3),
       WBEM_E_INVALID_PARAMETER},
      {"a name with a space", declaration("Two Words", CIM_BOOLEAN, nullptr, {"property"}, 3),
       WBEM_E_INVALID_PARAMETER},
      {"an unknown scope", declaration("Odd", CIM_BOOLEAN, nullptr, {"everywhere"}, 3),
       WBEM_E_INVALID_PARAMETER},
      {"no scope", declaration("Odd", CIM_BOOLEAN, nullptr, {}, 3), WBEM_E_INVALID_PARAMETER},
      {"a flavor that is none", declaration("Odd", CIM_BOOLEAN, nullptr, {"property"}, 0x400),
       WBEM_E_INVALID_FLAVOR},
      {"good", declaration("Units", CIM_STRING, "\"ms\"", {"property"}, 0x13), S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(session_->PutInstance(c.put, 0, nullptr), c.hr);
  }
  std::vector<Object> stored;
  ASSERT_EQ(session_->EnumInstances("__QualifierDeclaration", 0, &stored), S_OK);
  // Only "good" may be stored; a second entry would mean that a refused declaration was kept all
  // the same.
  ASSERT_EQ(stored.size(), 1u);
  // The one taken is what the next compile uses: its default, its scope and its flavor.
  lang::MofCompileReport report;
  // Units is used without a value, so the text checked below can come only from the default in the
  // stored declaration.
  ASSERT_EQ(CompileMore("class Timed { [Units] uint32 Wait; };", &report), S_OK)
      << report.status.message;
  Object timed;
  ASSERT_EQ(session_->GetObject("Timed", 0, &timed), S_OK);
  const Qualifier* units = timed.classDef->FindProperty("Wait")->qualifiers.Find("Units");
  ASSERT_NE(units, nullptr);
  // The value is the parsed string, without the quotes that the declaration's text carried.
  EXPECT_EQ(ValueToText(units->value), "ms");
  // The declaration was put with flavor 0x13, which contains the 0x10 bit of
  // WBEM_FLAVOR_NOT_OVERRIDABLE.
  EXPECT_NE(units->flavor & WBEM_FLAVOR_NOT_OVERRIDABLE, 0);
  // The declaration allows Units on properties only, so using it on a class is an error. The
  // compile itself returns S_FALSE, and the actual code is in the report.
  EXPECT_EQ(CompileMore("[Units] class Misplaced { };", &report), S_FALSE);
  EXPECT_EQ(report.status.hRes, lang::kMofInvalidQualifierScope);
}

}  // namespace
}  // namespace platform::wmi::testing
