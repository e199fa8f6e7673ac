// wmic against a real wmid: get with a condition, queries, delete, method calls and errors.
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

class WmiWmic : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    MakeSchema();
    auto s = Open();
    for (int id : {256, 512}) {
      Instance inst;
      inst.className = "CKwo_SingleTest";
      inst.Set("ID", Value::Signed(id));
      inst.Set("TestName", Value::String(id == 256 ? "MemTest" : "CpuTest"));
      inst.Set("State", Value::Signed(id == 256 ? 2 : 6));
      ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR);
    }
  }

  int Wmic(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), WENDREL_HELPER_WMIC);
    return RunHelper(args, out);
  }
};

TEST_F(WmiWmic, Commands_PrintAndExitAsDocumented) {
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
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=9", "get"}, 1, ""},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=9", "delete"}, 1, ""},
      {{"/namespace:root\\Nowhere", "path", "X", "get"}, 1, ""},
      {{"/namespace:root\\QEVV1", "path", "CKwo_SingleTest", "get", "ID;rm"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Wmic(c.args, &out), c.code) << c.args.back();
    EXPECT_EQ(out, c.out) << c.args.back();
  }
}

TEST_F(WmiWmic, Delete_RemovesTheInstance) {
  std::string out;
  ASSERT_EQ(Wmic({"/namespace:root\\QEVV1", "path", "CKwo_SingleTest.ID=256", "delete"}, &out), 0);
  Object o;
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest.ID=256", 0, &o), WBEM_E_NOT_FOUND);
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
  cls.methods = {start};
  ASSERT_EQ(Open()->PutClass(cls, 0), WBEM_S_NO_ERROR);
  std::string out;
  EXPECT_EQ(Wmic({"/namespace:root\\QEVV1", "path", "CKWO_TestManager", "call", "Start",
                  "TestName=MemTest"},
                 &out),
            1);
}

}  // namespace
}  // namespace platform::wmi::testing
