// XPath selection in the forms system code uses, node lists and attribute reads.
#include <map>

#include "xml_test_util.h"

namespace {

using namespace xml_test;

constexpr const char* kSuites = R"(<?xml version="1.0" encoding="UTF-8"?>
<Suites>
  <TestSuite Name="Quick" Type="SERIAL">
    <Tool Toolname="Dravik" Level="Level1" Cycles="1" Selected="True"><ID Value="1"/></Tool>
    <Tool Toolname="Chronel" Level="Level2" Cycles="3" Selected="false"><ID Value="2"/></Tool>
  </TestSuite>
  <TestSuite Name="Full" Type="parallel">
    <Tool Toolname="Dravik" Level="Level2"/>
  </TestSuite>
</Suites>
)";

constexpr const char* kToolInfo = R"(<ToolInfos>
  <TestArea TransID="A1">
    <ToolInfo Toolname="Dravik" TestName="Memory" Exe="Dravik">
      <Description TransID="D1">Memory test</Description>
      <CallInfo>
        <Call Level="Global" CmdArgs="/auto" Mode="1"/>
        <Call Level="Level1" CmdArgs="/quick"/>
      </CallInfo>
    </ToolInfo>
  </TestArea>
</ToolInfos>
)";

constexpr const char* kConfig = R"(<configuration>
  <appSettings>
    <add key="FeatureName" value="Diag"/>
    <add key="FeatureVersion" value="1.0"/>
    <add key="Other"/>
  </appSettings>
  <feature name="Diag" version="1.0" rootFolder="%ProgramFiles%\Suite\">
    <context name="Default"><assemblyIdentity name="KiVell.so" version="*"/></context>
  </feature>
</configuration>
)";

constexpr const char* kUpdate = R"(<OnlineUpdateConfig>
  <Variables><Variable Name="Root" Value="C:\Suite" Type=""/></Variables>
  <UpdateFiles ServerPath="http://updates/">
    <UpdateFile Name="Novrel.xml" Version="1.05" Type="VersionFile"/>
    <UpdateFile Name="Dravik" Version="2.0" Type="Copy">
      <PreJobs><Job Name="Dravik" Type="KillProcess"/></PreJobs>
    </UpdateFile>
  </UpdateFiles>
</OnlineUpdateConfig>
)";

constexpr const char* kLanguages = R"(<Languages>
  <Language lang="DEU"><Text ID="T1">Speicher</Text></Language>
  <Language lang="FRA"><Text ID="T1">M&#xE9;moire</Text></Language>
</Languages>
)";

// What each selected node shows: an element its name and an attribute it names, an
// attribute or text its value.
std::string Describe(IXMLDOMNode* node, const char* attribute) {
  DOMNodeType type = NODE_INVALID;
  EXPECT_EQ(node->get_nodeType(&type), S_OK);
  if (type == NODE_ELEMENT && attribute != nullptr) {
    return NameOf(node) + ":" + AttributeOf(node, attribute);
  }
  if (type == NODE_ELEMENT)
    return NameOf(node);
  return TextOf(node);
}

std::string DescribeAll(IXMLDOMNodeList* list, const char* attribute) {
  std::string all;
  LONG length = 0;
  EXPECT_EQ(list->get_length(&length), S_OK);
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(list->get_item(i, &node), S_OK);
    if (!all.empty())
      all += ",";
    all += Describe(node, attribute);
  }
  return all;
}

class XmlSelectTest : public XmlTest {
 protected:
  void SetUp() override {
    for (auto [name, text] : {std::pair{"suites", kSuites},
                              {"toolinfo", kToolInfo},
                              {"config", kConfig},
                              {"update", kUpdate},
                              {"languages", kLanguages}}) {
      documents_[name] = Parse(text);
    }
  }
  IXMLDOMDocument2* Doc(const std::string& name) { return documents_.at(name); }

 private:
  std::map<std::string, ComPtr<IXMLDOMDocument2>> documents_;
};

TEST_F(XmlSelectTest, SelectNodes_TheFormsSystemCodeUses) {
  struct Case {
    const char* document;
    const char* xpath;
    const char* attribute;
    const char* expected;
  } cases[] = {
      {"suites", "//Suites//TestSuite[@Name='Quick']/Tool", "Toolname", "Tool:Dravik,Tool:Chronel"},
      {"suites", "//Suites//TestSuite[@Name='Quick']", "Type", "TestSuite:SERIAL"},
      {"suites", "//Tool[@Toolname='Dravik']", "Level", "Tool:Level1,Tool:Level2"},
      {"suites", "//Suites/TestSuite/Tool/ID[@Value='2']", "Value", "ID:2"},
      {"suites", "//Suites/TestSuite/Tool/ID", nullptr, "ID,ID"},
      {"suites", "/Suites/TestSuite[2]/Tool", "Toolname", "Tool:Dravik"},
      {"suites", "/Suites/TestSuite[last()]/@Name", nullptr, "Full"},
      {"suites", "//TestSuite/Tool[1]/@Toolname", nullptr, "Dravik,Dravik"},
      {"suites", "//Tool[@Toolname='Nobody']", nullptr, ""},
      {"suites", "//tool", nullptr, ""},
      {"toolinfo", "//ToolInfos/TestArea/ToolInfo", "Toolname", "ToolInfo:Dravik"},
      {"toolinfo", "//ToolInfos/TestArea/ToolInfo[@TestName='Memory']/Description/text()", nullptr,
       "Memory test"},
      {"config", "//configuration/appSettings/add[@key = \"FeatureName\"]", "value", "add:Diag"},
      {"config", "//configuration/appSettings/add[@key = \"Other\"]", "value", "add:<null>"},
      {"config", "//feature[(@name = \"Diag\") and (@version= \"1.0\")]", "rootFolder",
       "feature:%ProgramFiles%\\Suite\\"},
      {"update", "//UpdateFiles/UpdateFile[@Name='Novrel.xml']/@Version", nullptr, "1.05"},
      {"update", "//UpdateFiles/@ServerPath", nullptr, "http://updates/"},
      {"update", "//UpdateFiles/UpdateFile[@Name='Dravik']/PreJobs/Job", "Type", "Job:KillProcess"},
      {"update", "//OnlineUpdateConfig/Variables/Variable[@Name='Root']/@Value", nullptr,
       "C:\\Suite"},
      {"languages", "//Languages/Language[@lang='FRA']/Text[@ID='T1']", nullptr, "Text"},
      {"languages", "//Languages/Language[@lang='FRA']/Text[@ID='T1']/text()", nullptr,
       "M\xC3\xA9moire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xpath);
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(Doc(c.document)->selectNodes(B(c.xpath), &list), S_OK);
    EXPECT_EQ(DescribeAll(list, c.attribute), c.expected);

    ComPtr<IXMLDOMNode> first;
    HRESULT hr = Doc(c.document)->selectSingleNode(B(c.xpath), &first);
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(hr, S_FALSE);
      EXPECT_FALSE(first);
    } else {
      ASSERT_EQ(hr, S_OK);
      ASSERT_TRUE(first);
      std::string expected = c.expected;
      EXPECT_EQ(Describe(first, c.attribute), expected.substr(0, expected.find(',')));
    }
  }
}

TEST_F(XmlSelectTest, Select_RelativeToANode) {
  ComPtr<IXMLDOMNode> tool =
      SelectOne(Doc("toolinfo"), "//ToolInfos/TestArea/ToolInfo[@Toolname='Dravik']");
  ASSERT_TRUE(tool);
  ComPtr<IXMLDOMNode> global = SelectOne(tool, "CallInfo/Call[@Level='Global']");
  ASSERT_TRUE(global);
  EXPECT_EQ(AttributeOf(global, "Mode"), "1");
  ComPtr<IXMLDOMNode> missing;
  EXPECT_EQ(tool->selectSingleNode(B("CallInfo/Call[@Level='Level9']"), &missing), S_FALSE);
  EXPECT_FALSE(missing);
  // Absolute paths start at the document whatever the context.
  ComPtr<IXMLDOMNodeList> all;
  ASSERT_EQ(global->selectNodes(B("//Call"), &all), S_OK);
  EXPECT_EQ(DescribeAll(all, "Level"), "Call:Global,Call:Level1");
  // From an attribute, its element is the parent.
  ComPtr<IXMLDOMNode> mode = SelectOne(global, "@Mode");
  ASSERT_TRUE(mode);
  ComPtr<IXMLDOMNode> owner = SelectOne(mode, "..");
  ASSERT_TRUE(owner);
  EXPECT_EQ(AttributeOf(owner, "Level"), "Global");
}

TEST_F(XmlSelectTest, Select_RejectedExpressionsFail) {
  for (const char* xpath : {"//Tool[", "count(//Tool)", "//Tool/@", "", "$undefined"}) {
    SCOPED_TRACE(xpath);
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(Doc("suites")->selectNodes(B(xpath), &list), E_FAIL);
    EXPECT_FALSE(list);
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(Doc("suites")->selectSingleNode(B(xpath), &node), E_FAIL);
    EXPECT_FALSE(node);
  }
}

TEST_F(XmlSelectTest, NodeList_WalksWithNextNodeAndReset) {
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(Doc("suites")->selectNodes(B("//Tool"), &list), S_OK);
  std::string walked;
  for (int round = 0; round < 2; ++round) {
    ComPtr<IXMLDOMNode> node;
    while (list->nextNode(&node) == S_OK && node)
      walked += AttributeOf(node, "Level") + ";";
    EXPECT_FALSE(node);
    EXPECT_EQ(list->reset(), S_OK);
  }
  EXPECT_EQ(walked, "Level1;Level2;Level2;Level1;Level2;Level2;");
  ComPtr<IXMLDOMNode> outside;
  EXPECT_EQ(list->get_item(3, &outside), S_FALSE);
  EXPECT_FALSE(outside);
  EXPECT_EQ(list->get_item(-1, &outside), S_FALSE);
}

TEST_F(XmlSelectTest, Attributes_MissingOnesReadAsNull) {
  ComPtr<IXMLDOMNode> tool = SelectOne(Doc("suites"), "//TestSuite[@Name='Full']/Tool");
  ASSERT_TRUE(tool);
  EXPECT_EQ(AttributeOf(tool, "Toolname"), "Dravik");
  EXPECT_EQ(AttributeOf(tool, "Selected"), "<null>");
  EXPECT_EQ(AttributeOf(tool, "toolname"), "<null>");

  ComPtr<IXMLDOMNamedNodeMap> attributes;
  ASSERT_EQ(tool->get_attributes(&attributes), S_OK);
  LONG length = 0;
  EXPECT_EQ(attributes->get_length(&length), S_OK);
  EXPECT_EQ(length, 2);
  ComPtr<IXMLDOMNode> level;
  ASSERT_EQ(attributes->getNamedItem(B("Level"), &level), S_OK);
  EXPECT_EQ(TextOf(level), "Level2");
  ComVariant value;
  EXPECT_EQ(level->get_nodeValue(&value), S_OK);
  EXPECT_EQ(U(value.bstrVal), "Level2");
  ComPtr<IXMLDOMNode> missing;
  EXPECT_EQ(attributes->getNamedItem(B("Selected"), &missing), S_FALSE);
  EXPECT_FALSE(missing);
  ComPtr<IXMLDOMNode> second;
  ASSERT_EQ(attributes->get_item(1, &second), S_OK);
  EXPECT_EQ(NameOf(second), "Level");
  EXPECT_EQ(attributes->get_item(2, &second), S_FALSE);

  // The same node is the same object, however it is reached.
  ComPtr<IXMLDOMNode> again = SelectOne(Doc("suites"), "//TestSuite[@Name='Full']/Tool/@Level");
  ComPtr<IUnknown> a;
  ComPtr<IUnknown> b;
  ASSERT_EQ(level->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a.Get(), b.Get());

  // Nodes other than elements have no attribute map.
  ComPtr<IXMLDOMNamedNodeMap> none;
  EXPECT_EQ(level->get_attributes(&none), S_FALSE);
  EXPECT_FALSE(none);
}

TEST_F(XmlSelectTest, Select_DoesNotSeeRemovedNodesUntilTheyReturn) {
  IXMLDOMDocument2* suites = Doc("suites");
  ComPtr<IXMLDOMNodeList> ids;
  ASSERT_EQ(suites->selectNodes(B("//Suites/TestSuite/Tool/ID"), &ids), S_OK);
  ComPtr<IXMLDOMNode> id;
  ComPtr<IXMLDOMNode> tool;
  while (ids->nextNode(&id) == S_OK && id) {
    ASSERT_EQ(id->get_parentNode(&tool), S_OK);
    ComPtr<IXMLDOMNode> removed;
    ASSERT_EQ(tool->removeChild(id, &removed), S_OK);
  }
  ComPtr<IXMLDOMNodeList> after;
  ASSERT_EQ(suites->selectNodes(B("//ID"), &after), S_OK);
  EXPECT_EQ(DescribeAll(after, nullptr), "");
  // The removed nodes still answer, relative selections included.
  ComPtr<IXMLDOMNode> first;
  ASSERT_EQ(ids->get_item(0, &first), S_OK);
  EXPECT_EQ(XmlOf(first), "<ID Value=\"1\"/>");
  EXPECT_EQ(DescribeAll(ids, "Value"), "ID:1,ID:2");
  ComPtr<IXMLDOMNode> value = SelectOne(first, "@Value");
  ASSERT_TRUE(value);
  ComPtr<IXMLDOMNode> parent;
  EXPECT_EQ(first->get_parentNode(&parent), S_FALSE);

  ComPtr<IXMLDOMNode> back;
  ASSERT_EQ(tool->appendChild(first, &back), S_OK);
  ASSERT_EQ(suites->selectNodes(B("//ID"), &after), S_OK);
  EXPECT_EQ(DescribeAll(after, "Value"), "ID:1");
  EXPECT_EQ(AttributeOf(SelectOne(suites, "//ID/.."), "Toolname"), "Chronel");
}

}  // namespace
