// wmic against a real wmid: get with a condition, queries, delete, method calls and errors.
#include "platform/child_process.h"
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

// Each test starts with two instances of CKwo_SingleTest and the classes H_Base and H_Sub in the
// repository, written through a session of the test's own. wmic then runs as a child process, so
// its exit code and output are checked as a shell would see them.
class WmiWmic : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    MakeSchema();
    auto s = Open();
    // The two instances differ in all three properties, so a condition on one of them picks a
    // single row: State = 6 finds only 512, ID = 256 only MemTest. The tables below spell out
    // these values; a change here must be made there too.
    for (int id : {256, 512}) {
      Instance inst;
      inst.className = "CKwo_SingleTest";
      inst.Set("ID", Value::Signed(id));
      inst.Set("TestName", Value::String(id == 256 ? "MemTest" : "CpuTest"));
      inst.Set("State", Value::Signed(id == 256 ? 2 : 6));
      ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR);
    }
    // A base class and a subclass with a property of its own, for the class queries.
    ClassDef base;
    base.name = "H_Base";
    base.properties = {Prop("K", CIM_STRING, true), Prop("N", CIM_STRING), Prop("S", CIM_STRING)};
    // The index follows the order of the list above: 1 is N. K and S get no default and print as
    // bare names, while N prints as N=n, also when it is read through H_Sub.
    base.properties[1].defaultValue = Value::String("n");
    ASSERT_EQ(s->PutClass(base, 0), WBEM_S_NO_ERROR);
    ClassDef sub;
    sub.name = "H_Sub";
    sub.superclass = "H_Base";
    sub.properties = {Prop("X", CIM_UINT32)};
    sub.properties[0].defaultValue = Value::Unsigned(7);
    // Stored after H_Base, which it names as its superclass. SELECT * on its class row lists the
    // inherited K, N and S before its own X.
    ASSERT_EQ(s->PutClass(sub, 0), WBEM_S_NO_ERROR);
  }

  int Wmic(std::vector<std::string> args, std::string* out) {
    // The program's path goes in front as the child's argv[0]. The list is taken by value, so the
    // caller's table row stays as it was.
    args.insert(args.begin(), WENDREL_HELPER_WMIC);
    return RunHelper(args, out);
  }
};

TEST_F(WmiWmic, Commands_PrintAndExitAsDocumented) {
  // Standard output is compared whole, down to spaces and blank lines. A query adds the key ID to
  // the properties it selects, whereas get prints just those listed. Without /format the output is
  // a table, each column as wide as its longest cell plus two spaces: TestName takes 8 + 2, so
  // CpuTest is followed by three.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"/namespace:\\\\root\\QEVV1", "path", "CKwo_SingleTest", "where", "State = 6", "get",
        "ID,TestName", "/format:list"},
       0,
       "ID=512\nTestName=CpuTest\n\n"},
      {{"/namespace:root\\QEVV1", "query", "SELECT * FROM CKwo_SingleTest WHERE ID = 256",
        "/format:list"},
       0,
       "ID=256\nTestName=MemTest\nState=2\nCurrentAction=\nCurrentProgress=\n\n"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "where", "ID = 256", "get",
        "__PATH,__RELPATH", "/format:list"},
       0,
       "__PATH=\\\\" + LocalServerName() +
           "\\root\\QEVV1:CKwo_SingleTest.ID=256\n__RELPATH=CKwo_SingleTest.ID=256\n\n"},
      {{"/namespace:root\\QEVV1", "query", "SELECT TestName FROM CKwo_SingleTest WHERE ID = 256",
        "/format:list"},
       0,
       "ID=256\nTestName=MemTest\n\n"},
      {{"/namespace:root\\QEVV1", "query",
        "select TestName, __RELPATH from CKwo_SingleTest where ID = 512"},
       0,
       "ID   TestName  __RELPATH\n512  CpuTest   CKwo_SingleTest.ID=512\n"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "get", "ID,State"},
       0,
       "ID   State\n256  2\n512  6\n"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=512", "get", "TestName,State",
        "/format:list"},
       0,
       "TestName=CpuTest\nState=6\n\n"},
      // A class row shows what was selected of its own class, nothing of another's.
      {{"/namespace:\\\\root\\QEVV1", "query",
        "SELECT __CLASS FROM meta_class WHERE __THIS ISA \"H_Base\"", "/format:list"},
       0,
       "__CLASS=H_Base\n\n__CLASS=H_Sub\n\n"},
      {{"/namespace:root\\QEVV1", "query",
        "SELECT __superclass, __class FROM meta_class WHERE __THIS ISA \"H_Base\""},
       0,
       "__SUPERCLASS  __CLASS\n              H_Base\nH_Base        H_Sub\n"},
      {{"/namespace:root\\QEVV1", "query", "SELECT * FROM meta_class WHERE __CLASS = \"H_Sub\"",
        "/format:list"},
       0,
       "K=\nN=n\nS=\nX=7\n\n"},
      // System properties are echoed as WMI spells them, whatever the command line's case.
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "where", "ID = 256", "get",
        "testname,__class,__Genus", "/format:list"},
       0,
       "TestName=MemTest\n__CLASS=CKwo_SingleTest\n__GENUS=2\n\n"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=9", "get"}, 1, ""},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=9", "delete"}, 1, ""},
      {{"/namespace:root\\Nowhere", "path", "X", "get"}, 1, ""},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "get", "ID;rm"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The last argument labels a failure, but many rows end in /format:list; the printed output
    // tells those apart.
    EXPECT_EQ(Wmic(c.args, &out), c.code) << c.args.back();
    EXPECT_EQ(out, c.out) << c.args.back();
  }
}

TEST_F(WmiWmic, Delete_RemovesTheInstance) {
  std::string out;
  ASSERT_EQ(Wmic({"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=256", "delete"}, &out), 0);
  Object o;
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest.ID=256", 0, &o), WBEM_E_NOT_FOUND);
  // A path without a key deletes the instances of the class, here the remaining 512. The class
  // itself stays, so the enumeration below succeeds with an empty list.
  ASSERT_EQ(Wmic({"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "delete"}, &out), 0);
  std::vector<Object> left;
  ASSERT_EQ(Open()->EnumInstances("CKwo_SingleTest", 0, &left), WBEM_S_NO_ERROR);
  EXPECT_TRUE(left.empty());
}

TEST_F(WmiWmic, CallOnStaticClass_ReportsNotSupported) {
  ClassDef cls;
  cls.name = "CKWO_TestManager";
  MethodDef start;
  start.name = "Start";
  start.returnType = CIM_UINT32;
  PropertyDef name;
  name.name = "TestName";
  name.type = CIM_STRING;
  start.inParams = {name};
  // The definition is built from the inside out because the braced lists take copies: a later
  // change to name or start would not reach cls.
  cls.methods = {start};
  ASSERT_EQ(Open()->PutClass(cls, 0), WBEM_S_NO_ERROR);
  std::string out;
  EXPECT_EQ(Wmic({"/namespace:root\\QEVV1", "path", "CKWO_TestManager", "call", "Start",
                  "TestName=MemTest"},
                 &out),
            1);
}

TEST_F(WmiWmic, OptionsErrorsAndEmptyResults_AsAdministratorsExpect) {
  {
    auto s = Open();
    Instance inst;
    inst.className = "CKwo_SingleTest";
    // The name below is split into pieces because a hex escape takes in every hex digit after it:
    // the e after \x9F and the f after \xBC would otherwise become part of the escape.
    inst.Set("ID", Value::Signed(768));
    // 13 characters in 15 bytes: the columns are counted in characters.
    inst.Set("TestName", Value::String("Gr\xC3\xB6\xC3\x9F"
                                       "enpr\xC3\xBC"
                                       "fung"));
    // With ID 768 this row joins 512 under ID > 300. Its 13 characters set the TestName column to
    // 13 + 2 = 15, so the heading is followed by 7 spaces and CpuTest by 8.
    inst.Set("State", Value::Signed(4));
    ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR);
  }
  struct Case {
    std::vector<std::string> args;
    // 0 also covers a condition that matches nothing, 1 is an error from WMI, such as a keyed path
    // that finds no instance, and 2 is an option wmic does not know.
    int code;
    std::string out;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"/?"}, 0, "usage: wmic", ""},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "get", "ID", "/format:csv"},
       2,
       "",
       "wmic: unknown option /format:csv"},
      {{"/namespace:root\\QEVV1", "/value", "path", "CKwo_SingleTest", "get"},
       2,
       "",
       "unknown option /value"},
      {{"/node:other", "path", "X", "get"}, 2, "", "unknown option /node:other"},
      {{"/output:file", "path", "X", "get"}, 2, "", "unknown option /output:file"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=9", "get"},
       1,
       "",
       "Not found (0x80041002)"},
      {{"/namespace:root\\QEVV1", "path", "NoSuchClass", "get"},
       1,
       "",
       "Invalid class (0x80041010)"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "where", "State = 9", "get", "ID"},
       0,
       "",
       "No Instance(s) Available.\n"},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "where", "ID > 300", "get",
        "testname,STATE", "/format:table"},
       0,
       "TestName       State\nCpuTest        6\nGr\xC3\xB6\xC3\x9F"
       "enpr\xC3\xBC"
       "fung  4\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Run is called directly, not through Wmic, because standard error is checked too. The path
    // goes into a copy, so c.args[0] below is still the first argument of the row.
    args.insert(args.begin(), WENDREL_HELPER_WMIC);
    platform::testing::ChildResult result = platform::testing::Run(args);
    EXPECT_EQ(result.exit_code, c.code) << c.args.back() << ": " << result.err;
    // The usage text is compared by its beginning only: rfind from position 0 can match nowhere
    // else.
    if (c.code == 0 && c.args[0] == "/?")
      EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    else
      EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.args.back() << ": " << result.err;
  }
}

}  // namespace
}  // namespace platform::wmi::testing
