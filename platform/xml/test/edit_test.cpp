// Changing documents and saving them: the editing forms system code uses, the rules of the tree,
// and files that are replaced whole.
#include <sys/stat.h>

#include "xml_test_util.h"

namespace {

using namespace xml_test;

// Edits documents through the DOM interfaces and checks the outcome in the tree, in the saved
// bytes, or by loading the saved file again. Tests start from Parse, LoadFile or an empty
// document, and the helpers add attributes and ID elements in the way their callers need. Markup
// read with XmlOf has the raw form `<x/>`, while a save of these documents is indented and writes
// `<x />`, so the expected strings differ. The suite text declares UTF-16 because it is written to
// disk in that encoding.
constexpr const char* kEditedSuites =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Suites>\n"
    "  <TestSuite Name=\"Quick\" Type=\"SERIAL\">\n"
    "    <Tool Toolname=\"Dravik\" Level=\"Level1\" Selected=\"True\"><ID Value=\"9\"/></Tool>\n"
    "    <Tool Toolname=\"Chronel\" Level=\"Level2\"/>\n"
    "  </TestSuite>\n"
    "</Suites>\n";

// A failed query is recorded with EXPECT because ASSERT needs a function that returns void.
ComPtr<IXMLDOMElement> AsElement(IXMLDOMNode* node) {
  ComPtr<IXMLDOMElement> element;
  EXPECT_EQ(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), S_OK);
  return element;
}

// An attribute set the way a handler does it: created on the document and added to the node
// when missing, then given its text.
void SetFromToolNode(IXMLDOMDocument* document, IXMLDOMNode* tool, const char* name,
                     const char* value) {
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  ASSERT_EQ(tool->get_attributes(&attributes), S_OK);
  ComPtr<IXMLDOMNode> attribute;
  // S_FALSE is the answer for a name the element does not have. Any other result goes straight to
  // put_text below.
  if (attributes->getNamedItem(B(name), &attribute) == S_FALSE) {
    ComPtr<IXMLDOMAttribute> made;
    ASSERT_EQ(document->createAttribute(B(name), &made), S_OK);
    ComPtr<IXMLDOMNode> replaced;
    ASSERT_EQ(attributes->setNamedItem(made, &replaced), S_OK);
    // Nothing can have been replaced, as the lookup has just shown the name to be absent.
    EXPECT_FALSE(replaced);
    // `attribute` now stands for the node that was added to the map, so the put_text after this
    // block changes the tree in both cases.
    ASSERT_EQ(made->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&attribute)), S_OK);
  }
  ASSERT_EQ(attribute->put_text(B(value)), S_OK);
}

// An ID element the way the configuration numbering adds one.
void AppendId(IXMLDOMDocument* document, IXMLDOMNode* tool, LONG id) {
  ComPtr<IXMLDOMNode> node;
  // The node type travels as a number in a VARIANT, so the enumerator is converted to LONG first.
  ComVariant element_type(LONG{NODE_ELEMENT});
  ASSERT_EQ(document->createNode(element_type, B("ID"), B(""), &node), S_OK);
  ComPtr<IXMLDOMAttribute> value;
  ASSERT_EQ(document->createAttribute(B("Value"), &value), S_OK);
  ASSERT_EQ(value->put_text(B(std::to_string(id))), S_OK);
  ComPtr<IXMLDOMAttribute> old;
  ASSERT_EQ(AsElement(node)->setAttributeNode(value, &old), S_OK);
  ComPtr<IXMLDOMNode> appended;
  ASSERT_EQ(tool->appendChild(node, &appended), S_OK);
  // appendChild has to hand back the node that was passed in, not a copy; the interface pointers
  // are compared for that.
  EXPECT_EQ(appended.Get(), node.Get());
}

TEST_F(XmlTest, Edit_SaveRoundTripKeepsChangesAndDeclaration) {
  const auto path = File("Suite.xml");
  // The file begins as UTF-16, so the UTF-8 declaration expected after the save proves a change of
  // encoding and not just a copy.
  WriteBytes(path, Utf16Le(kEditedSuites, true));
  {
    ComPtr<IXMLDOMDocument2> document = LoadFile(path);
    ComPtr<IXMLDOMNodeList> ids;
    ASSERT_EQ(document->selectNodes(B("//Suites/TestSuite/Tool/ID"), &ids), S_OK);
    ComPtr<IXMLDOMNode> id;
    // Clears the old numbering. If the ID with value 9 survived, it would show up in the string
    // compared at the end.
    while (ids->nextNode(&id) == S_OK && id) {
      ComPtr<IXMLDOMNode> parent;
      ASSERT_EQ(id->get_parentNode(&parent), S_OK);
      ASSERT_EQ(parent->removeChild(id, nullptr), S_OK);
    }
    ComPtr<IXMLDOMNode> dravik = SelectOne(document, "//Tool[@Toolname='Dravik']");
    ComPtr<IXMLDOMNode> chronel = SelectOne(document, "//Tool[@Toolname='Chronel']");
    // An ASSERT that fails in one of these helpers ends the helper but not the test, so later
    // lines may fail as a consequence.
    AppendId(document, dravik, 1);
    AppendId(document, dravik, 2);
    AppendId(document, chronel, 3);
    // Dravik already has Selected and Chronel does not, so these two calls take both paths through
    // SetFromToolNode.
    SetFromToolNode(document, dravik, "Selected", "False");
    SetFromToolNode(document, chronel, "Selected", "True");
    ASSERT_EQ(AsElement(chronel)->setAttribute(B("Cycles"), ComVariant(LONG{3})), S_OK);
    ASSERT_EQ(document->save(PathArg(path)), S_OK);
  }
  const std::string saved = ReadBytes(path);
  // rfind with position 0 can match at the very start alone, which makes this a test for a prefix.
  // It also shows that no byte order mark comes first.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Suites>", 0), 0u) << saved;

  ComPtr<IXMLDOMDocument2> reread = LoadFile(path);
  ComPtr<IXMLDOMNodeList> tools;
  ASSERT_EQ(reread->selectNodes(B("//Tool"), &tools), S_OK);
  std::string seen;
  ComPtr<IXMLDOMNode> tool;
  while (tools->nextNode(&tool) == S_OK && tool) {
    // Each tool adds name=Selected/Cycles: and then its ID values, so one comparison covers
    // values, missing attributes and order.
    seen += AttributeOf(tool, "Toolname") + "=" + AttributeOf(tool, "Selected") + "/" +
            AttributeOf(tool, "Cycles") + ":";
    ComPtr<IXMLDOMNodeList> ids;
    ASSERT_EQ(tool->selectNodes(B("ID/@Value"), &ids), S_OK);
    ComPtr<IXMLDOMNode> id;
    while (ids->nextNode(&id) == S_OK && id)
      seen += TextOf(id) + " ";
  }
  // Dravik was given IDs 1 and 2 and no Cycles, which reads as <null>; Chronel got Selected,
  // Cycles 3 and ID 3.
  EXPECT_EQ(seen, "Dravik=False/<null>:1 2 Chronel=True/3:3 ");
  // The final step of the path goes from the ID up to its Tool, so this checks the parent axis.
  EXPECT_TRUE(SelectOne(reread, "//Suites/TestSuite/Tool/ID[@Value='3']/.."));
}

TEST_F(XmlTest, Edit_ValuesWithMarkupCharactersSurviveASave) {
  // Holds both kinds of quote, the markup characters, a tab and a line feed. In the attribute the
  // last two survive a reload only when written as character references.
  const std::string tricky = "a \"quoted\" <tag> & 'apos'\ttab\nline";
  ComPtr<IXMLDOMDocument2> document = Parse("<r/>");
  ComPtr<IXMLDOMNode> root = SelectOne(document, "/r");
  ASSERT_EQ(AsElement(root)->setAttribute(B("v"), ComVariant(platform::Utf8ToWide(tricky))), S_OK);
  ASSERT_EQ(root->put_text(B(tricky)), S_OK);
  const auto path = File("tricky.xml");
  ASSERT_EQ(document->save(PathArg(path)), S_OK);
  ComPtr<IXMLDOMDocument2> reread = NewDocument();
  ASSERT_EQ(reread->put_preserveWhiteSpace(VARIANT_TRUE), S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(reread->load(PathArg(path), &ok), S_OK);
  ComPtr<IXMLDOMNode> again = SelectOne(reread, "/r");
  EXPECT_EQ(AttributeOf(again, "v"), tricky);
  EXPECT_EQ(TextOf(again), tricky);
  // A document without a declaration is saved without one.
  EXPECT_EQ(ReadBytes(path).rfind("<r ", 0), 0u);
}

TEST_F(XmlTest, Edit_TreeRulesRefuseBadChanges) {
  ComPtr<IXMLDOMDocument2> document = Parse("<r><a><b/></a><c k='1'/></r>");
  // Supplies a node owned by a different document, for the case that tries to mix the two.
  ComPtr<IXMLDOMDocument2> other = Parse("<o/>");
  ComPtr<IXMLDOMNode> r = SelectOne(document, "/r");
  ComPtr<IXMLDOMNode> a = SelectOne(document, "//a");
  ComPtr<IXMLDOMNode> b = SelectOne(document, "//b");
  ComPtr<IXMLDOMNode> c = SelectOne(document, "//c");
  ComPtr<IXMLDOMNode> foreign = SelectOne(other, "/o");
  ComPtr<IXMLDOMElement> second_root;
  // The new element and the text node below belong to the document but have no place in the tree
  // until something appends them.
  ASSERT_EQ(document->createElement(B("second"), &second_root), S_OK);
  ComPtr<IXMLDOMText> text;
  ASSERT_EQ(document->createTextNode(B("loose"), &text), S_OK);
  ComPtr<IXMLDOMNode> attribute = SelectOne(document, "//@k");

  // Each row pairs a change with the nodes it is tried on and the error expected. The change is a
  // plain function pointer, so the lambdas cannot capture anything and get their nodes as
  // arguments. Appending `a` to `b` is refused because `b` lies inside `a` and the tree would
  // become a loop.
  struct Case {
    const char* name;
    HRESULT (*change)(IXMLDOMNode* parent, IXMLDOMNode* child);
    IXMLDOMNode* parent;
    IXMLDOMNode* child;
    HRESULT expected;
  } cases[] = {
      {"second document element",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, document,
       second_root, E_FAIL},
      {"text at the top", [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); },
       document, text, E_FAIL},
      {"ancestor under descendant",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, b, a, E_FAIL},
      {"node under itself",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, a, a, E_FAIL},
      {"node of another document",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, r, foreign,
       E_INVALIDARG},
      {"remove a grandchild",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->removeChild(n, nullptr); }, r, b,
       E_INVALIDARG},
      {"insert before a non-child",
       [](IXMLDOMNode* p, IXMLDOMNode* n) {
         // Found again through the parent because the lambda cannot see the outer `b`. It is a
         // child of `a` and not of `r`, so it is no valid place for an insertion into `r`.
         ComPtr<IXMLDOMNode> b2 = SelectOne(p, "//b");
         ComVariant place;
         place.vt = VT_UNKNOWN;
         // Detach passes the reference on to the VARIANT, so it is not released twice.
         place.punkVal = b2.Detach();
         return p->insertBefore(n, place, nullptr);
       },
       r, c, E_INVALIDARG},
      {"null child", [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, r,
       nullptr, E_INVALIDARG},
      {"attribute as child",
       [](IXMLDOMNode* p, IXMLDOMNode* n) { return p->appendChild(n, nullptr); }, r, attribute,
       E_FAIL},
  };
  // The baseline for the loop and for the refusals after it: a change that returns an error must
  // leave the markup exactly as it was.
  const std::string before = XmlOf(document);
  // Within this loop `c` is the test case and hides the node of the same name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.change(c.parent, c.child), c.expected);
    EXPECT_EQ(XmlOf(document), before);
  }

  ComPtr<IXMLDOMElement> element;
  ComPtr<IXMLDOMComment> comment;
  ComPtr<IXMLDOMProcessingInstruction> pi;
  // A space and a '<' are not name characters, so neither string can be the name of an element.
  EXPECT_EQ(document->createElement(B("two words"), &element), E_INVALIDARG);
  EXPECT_EQ(document->createElement(B("a<b"), &element), E_INVALIDARG);
  // XML does not allow "--" inside a comment, and in the next line "?>" would end the instruction
  // early and leave "y" outside it.
  EXPECT_EQ(document->createComment(B("a--b"), &comment), E_INVALIDARG);
  EXPECT_EQ(document->createProcessingInstruction(B("pi"), B("x?>y"), &pi), E_INVALIDARG);
  // The target "xml" makes this a declaration, whose data has to have the proper form; the
  // declaration test below succeeds with a version and an encoding.
  EXPECT_EQ(document->createProcessingInstruction(B("xml"), B("nonsense"), &pi), E_INVALIDARG);
  EXPECT_EQ(AsElement(r)->setAttribute(B("bad name"), ComVariant(L"x")), E_INVALIDARG);
  // "\a" is the control character 0x07 and the next line uses 0x01. XML allows neither, even as a
  // character reference, so no escape could save them.
  EXPECT_EQ(AsElement(r)->setAttribute(B("v"), ComVariant(L"bell\a")), E_INVALIDARG);
  EXPECT_EQ(r->put_text(B("nul\x01")), E_INVALIDARG);
  // Elements accept put_text, but the document itself refuses it, since text may not stand at the
  // top level.
  EXPECT_EQ(document->put_text(B("x")), E_FAIL);
  EXPECT_EQ(XmlOf(document), before);
}

TEST_F(XmlTest, Edit_InsertReplaceCloneAndNavigation) {
  ComPtr<IXMLDOMDocument2> document = Parse("<r><a/><c/></r>");
  ComPtr<IXMLDOMNode> r = SelectOne(document, "/r");
  ComPtr<IXMLDOMNode> c = SelectOne(document, "//c");
  ComPtr<IXMLDOMElement> b;
  ASSERT_EQ(document->createElement(B("b"), &b), S_OK);
  ComVariant place;
  place.vt = VT_UNKNOWN;
  // insertBefore takes the place as a VARIANT holding an interface. QueryInterface stores a
  // counted reference in it, which the VARIANT then owns.
  c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&place.punkVal));
  ASSERT_EQ(r->insertBefore(b, place, nullptr), S_OK);
  EXPECT_EQ(XmlOf(r), "<r><a/><b/><c/></r>");

  ComPtr<IXMLDOMComment> note;
  ASSERT_EQ(document->createComment(B(" replaced "), &note), S_OK);
  ComPtr<IXMLDOMNode> old;
  // The new node comes first and the one to replace second; the replaced node is handed back
  // through `old`.
  ASSERT_EQ(r->replaceChild(note, c, &old), S_OK);
  EXPECT_EQ(NameOf(old), "c");
  EXPECT_EQ(XmlOf(r), "<r><a/><b/><!-- replaced --></r>");

  ComPtr<IXMLDOMNode> a = SelectOne(document, "//a");
  // The attribute and the child element are there to make the deep and the shallow clone differ.
  ASSERT_EQ(AsElement(a)->setAttribute(B("k"), ComVariant(L"v")), S_OK);
  ComPtr<IXMLDOMElement> child;
  ASSERT_EQ(document->createElement(B("inner"), &child), S_OK);
  ASSERT_EQ(a->appendChild(child, nullptr), S_OK);
  ComPtr<IXMLDOMNode> deep;
  ComPtr<IXMLDOMNode> shallow;
  ASSERT_EQ(a->cloneNode(VARIANT_TRUE, &deep), S_OK);
  ASSERT_EQ(a->cloneNode(VARIANT_FALSE, &shallow), S_OK);
  EXPECT_EQ(XmlOf(deep), "<a k=\"v\"><inner/></a>");
  // A shallow clone keeps the attributes and leaves out the child nodes.
  EXPECT_EQ(XmlOf(shallow), "<a k=\"v\"/>");
  ComPtr<IXMLDOMNode> no_parent;
  // A clone starts outside the tree. S_FALSE tells that there is no parent, as opposed to a
  // failure.
  EXPECT_EQ(deep->get_parentNode(&no_parent), S_FALSE);

  // The document element's parent is the document itself.
  ComPtr<IXMLDOMNode> parent;
  ASSERT_EQ(r->get_parentNode(&parent), S_OK);
  // COM guarantees a stable pointer for IUnknown alone, so two objects of different interface
  // types are compared by querying both for it.
  ComPtr<IUnknown> parent_identity;
  ComPtr<IUnknown> document_identity;
  parent->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&parent_identity));
  document->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&document_identity));
  EXPECT_EQ(parent_identity.Get(), document_identity.Get());
  ComPtr<IXMLDOMDocument> owner;
  // Having no parent does not cut the clone off from its document, which is still its owner.
  ASSERT_EQ(deep->get_ownerDocument(&owner), S_OK);
  ComPtr<IUnknown> owner_identity;
  owner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&owner_identity));
  EXPECT_EQ(owner_identity.Get(), document_identity.Get());

  // Siblings, children and types as the tree shows them.
  ComPtr<IXMLDOMNode> next;
  ASSERT_EQ(a->get_nextSibling(&next), S_OK);
  EXPECT_EQ(NameOf(next), "b");
  ComPtr<IXMLDOMNode> last;
  ASSERT_EQ(r->get_lastChild(&last), S_OK);
  // Starts with a value that is not expected, so a call that succeeds without writing the type
  // would be noticed.
  DOMNodeType type = NODE_INVALID;
  EXPECT_EQ(last->get_nodeType(&type), S_OK);
  EXPECT_EQ(type, NODE_COMMENT);
  ComPtr<IXMLDOMNode> none;
  EXPECT_EQ(last->get_nextSibling(&none), S_FALSE);
  // The document element has no sibling here, as it is the single node at the top of this
  // document.
  EXPECT_EQ(r->get_nextSibling(&none), S_FALSE);
  ComPtr<IXMLDOMNodeList> children;
  ASSERT_EQ(r->get_childNodes(&children), S_OK);
  LONG length = 0;
  EXPECT_EQ(children->get_length(&length), S_OK);
  EXPECT_EQ(length, 3);
  ASSERT_EQ(r->removeChild(a, nullptr), S_OK);
  // The list is asked again without being fetched again: it follows the tree and drops from 3 to 2
  // when `a` is removed.
  EXPECT_EQ(children->get_length(&length), S_OK);
  EXPECT_EQ(length, 2);

  // A cloned document is independent of the original.
  ComPtr<IXMLDOMNode> copy;
  ASSERT_EQ(document->cloneNode(VARIANT_TRUE, &copy), S_OK);
  ComPtr<IXMLDOMNode> copy_root = SelectOne(copy, "/r");
  ASSERT_EQ(copy_root->put_text(B("changed")), S_OK);
  EXPECT_EQ(XmlOf(copy_root), "<r>changed</r>");
  // The original shows its own earlier edits, with `a` removed and `c` replaced, and nothing of
  // the text set in the copy.
  EXPECT_EQ(XmlOf(r), "<r><b/><!-- replaced --></r>");
}

TEST_F(XmlTest, Edit_TextReadsAndReplacesDescendants) {
  ComPtr<IXMLDOMDocument2> document = Parse("<r>one<x>two<y>three</y></x><![CDATA[<four>]]></r>");
  ComPtr<IXMLDOMNode> r = SelectOne(document, "/r");
  // The text of all descendants is joined in document order with nothing in between, and the CDATA
  // section adds its content without its markers.
  EXPECT_EQ(TextOf(r), "onetwothree<four>");
  EXPECT_EQ(TextOf(document), "onetwothree<four>");
  // Fetched before the text is replaced, so that a reference to a removed descendant is held
  // across the change.
  ComPtr<IXMLDOMNode> y = SelectOne(document, "//y");
  // On an element this removes every child, nested elements included, and leaves a single text
  // node.
  ASSERT_EQ(r->put_text(B("only")), S_OK);
  EXPECT_EQ(XmlOf(r), "<r>only</r>");
  // What was replaced is still usable on its own.
  EXPECT_EQ(XmlOf(y), "<y>three</y>");
  ComPtr<IXMLDOMNode> text;
  ASSERT_EQ(r->get_firstChild(&text), S_OK);
  EXPECT_EQ(NameOf(text), "#text");
  // On a text node the value changes in place and the element around it stays. The line end in the
  // next check comes from NodeMarkup, which adds one after each top-level node of a document.
  ASSERT_EQ(text->put_text(B("changed")), S_OK);
  EXPECT_EQ(XmlOf(document), "<r>changed</r>\n");
}

TEST_F(XmlTest, Edit_DeclarationIsCreatedAndSavedFirst) {
  ComPtr<IXMLDOMDocument2> document = NewDocument();
  ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(document->createElement(B("Config"), &root), S_OK);
  ASSERT_EQ(document->appendChild(root, nullptr), S_OK);
  ComPtr<IXMLDOMProcessingInstruction> declaration;
  ASSERT_EQ(document->createProcessingInstruction(
                B("xml"), B("version=\"1.0\" encoding=\"UTF-16\""), &declaration),
            S_OK);
  // The root element is already there, so appending would put the declaration after it. It has to
  // come first, which insertBefore does below.
  ASSERT_EQ(document->appendChild(declaration, nullptr), E_FAIL);
  ComVariant first;
  first.vt = VT_UNKNOWN;
  root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&first.punkVal));
  ASSERT_EQ(document->insertBefore(declaration, first, nullptr), S_OK);
  const auto path = File("built.xml");
  ASSERT_EQ(document->save(PathArg(path)), S_OK);
  // The tree was given UTF-16, but the save writes UTF-8 and changes the declaration to match the
  // bytes.
  EXPECT_EQ(ReadBytes(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config />\n");
  ComPtr<IXMLDOMDocument2> reread = LoadFile(path);
  EXPECT_EQ(NameOf(SelectOne(reread, "/Config")), "Config");
}

TEST_F(XmlTest, Save_ReplacesTheFileWholeOrNotAtAll) {
  ComPtr<IXMLDOMDocument2> document = Parse("<r><x/></r>");
  const auto path = File("kept.xml");
  WriteBytes(path, "<old/>");
  // 0640 differs from the 0644 a new file gets and from the 0600 of a fresh temporary file, so the
  // check below can tell that the old mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(document->save(PathArg(path)), S_OK);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Nothing of the old content remains, and the child element is indented by one tab.
  EXPECT_EQ(ReadBytes(path), "<r>\n\t<x />\n</r>\n");

  const auto folder = File("a-folder");
  std::filesystem::create_directory(folder);
  // The temporary file is made in the target's folder, so a missing folder fails before anything
  // is written.
  EXPECT_TRUE(FAILED(document->save(PathArg(File("no/such/dir/x.xml")))));
  // An existing directory is refused before a temporary file is made, and the check further down
  // confirms that it is still a directory.
  EXPECT_TRUE(FAILED(document->save(PathArg(folder))));
  // A URL is turned away by its form, before any file is touched or connection made.
  EXPECT_EQ(document->save(PathArg("http://127.0.0.1:9/x.xml")), platform::xml::kErrorNotLocalFile);
  // A number cannot name a file, so the argument's type is refused.
  EXPECT_EQ(document->save(ComVariant(LONG{1})), E_INVALIDARG);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(machine_root())) {
    // Matches the form ReplaceFile gives its temporary files: a dot, the target's name, another
    // dot and a random ending.
    if (entry.path().filename().string().starts_with(".kept.xml."))
      ++entries;
  }
  EXPECT_EQ(entries, 0);
}

}  // namespace
