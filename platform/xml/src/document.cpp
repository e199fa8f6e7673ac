// The document object: loading, saving, node creation and properties.
#include "document.h"

#include <algorithm>
#include <cctype>

#include "lists.h"
#include "platform/com/ptr.h"
#include "platform/text.h"
#include "values.h"
#include "writer.h"
#include "xml_text.h"

namespace platform::xml {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Entry;
using platform::com::InterfaceMap;
using Lock = std::lock_guard<std::recursive_mutex>;

// Holds a copy of one load failure and its path. get_parseError builds a new record at each call
// and both fields are const, so a record a client keeps does not change with a later load, and its
// getters need no lock.
class ParseErrorRecord : public IXMLDOMParseError {
 public:
  using Interfaces = InterfaceMap<Entry<IXMLDOMParseError>>;

  ParseErrorRecord(const LoadFailure& failure, std::string url)
      : failure_(failure), url_(std::move(url)) {}

  HRESULT get_errorCode(LONG* code) override { return Number(failure_.code, code); }
  HRESULT get_url(BSTR* url) override { return ReturnText(url_, url); }
  HRESULT get_reason(BSTR* reason) override { return ReturnText(failure_.reason, reason); }
  HRESULT get_srcText(BSTR* text) override { return ReturnText(failure_.where.source_line, text); }
  HRESULT get_line(LONG* line) override { return Number(failure_.where.line, line); }
  HRESULT get_linepos(LONG* position) override { return Number(failure_.where.column, position); }
  HRESULT get_filepos(LONG* position) override { return Number(failure_.where.position, position); }

 private:
  static HRESULT Number(long value, LONG* out) {
    if (out == nullptr)
      return E_INVALIDARG;
    *out = static_cast<LONG>(value);
    return S_OK;
  }

  const LoadFailure failure_;
  const std::string url_;
};

// Follows one level of VT_BYREF | VT_VARIANT, the form in which some callers pass a variable. The
// result points into the argument or at what it refers to, so it must not outlive them.
const VARIANT* Dereference(const VARIANT& value) {
  return value.vt == (VT_BYREF | VT_VARIANT) ? value.pvarVal : &value;
}

// The path a VT_BSTR (or a reference to one) holds.
bool PathOf(const VARIANT& value, std::string* path) {
  const VARIANT* v = Dereference(value);
  if (v->vt == VT_BSTR) {
    *path = Utf8(v->bstrVal);
  } else if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal != nullptr) {
    *path = Utf8(*v->pbstrVal);
  } else {
    // Other types are refused and `path` stays as it was. For load this means E_INVALIDARG with
    // the present document kept, not the S_FALSE of a file that could not be loaded.
    return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and the bytes of non-ASCII UTF-8 text are negative where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The node type createNode is asked for: a DOMNodeType number or its name.
bool NodeTypeOf(const VARIANT& value, DOMNodeType* type) {
  const VARIANT* v = Dereference(value);
  // A string is compared with the names, in any letter case, and is not read as a number:
  // "Element" gives NODE_ELEMENT, while "1" ends in false.
  if (v->vt == VT_BSTR) {
    static const struct {
      const char* name;
      DOMNodeType type;
    } kNames[] = {
        {"element", NODE_ELEMENT}, {"attribute", NODE_ATTRIBUTE},
        {"text", NODE_TEXT},       {"cdatasection", NODE_CDATA_SECTION},
        {"comment", NODE_COMMENT}, {"processinginstruction", NODE_PROCESSING_INSTRUCTION}};
    const std::string name = Lower(Utf8(v->bstrVal));
    for (const auto& entry : kNames) {
      if (name == entry.name) {
        *type = entry.type;
        return true;
      }
    }
    return false;
  }
  // Everything else goes through the COM conversion, so a VT_I2 or VT_R8 holding 1 also gives
  // NODE_ELEMENT. The number is not checked against the enum here; createNode refuses the kinds it
  // cannot make in its default case.
  platform::com::ComVariant number;
  if (FAILED(VariantChangeType(&number, v, 0, VT_I4)))
    return false;
  *type = static_cast<DOMNodeType>(number.lVal);
  return true;
}

// Reads the declaration a processing instruction with target "xml" makes: only the three
// pseudo-attributes, each once, quoted.
bool IsDeclarationData(std::string_view data) {
  std::string_view rest = TrimXmlSpace(data);
  bool seen_version = false;
  // Each turn takes one name, '=' and quoted value off the front. With version="1.0"
  // encoding='UTF-8' the first '=' is at 7, the name is "version", and the rest after the value
  // starts at encoding. What the quotes hold is not looked at.
  while (!rest.empty()) {
    std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos)
      return false;
    std::string_view name = TrimXmlSpace(rest.substr(0, equals));
    rest = TrimXmlSpace(rest.substr(equals + 1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
      return false;
    // The search starts at 1 to pass over the opening quote, and looks for the same kind of quote,
    // so the other kind may stand inside the value. For "1.0" with its quotes `close` is 4 and the
    // next turn starts from 5.
    std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos)
      return false;
    if (name == "version") {
      seen_version = true;
    } else if (name != "encoding" && name != "standalone") {
      return false;
    }
    rest = TrimXmlSpace(rest.substr(close + 1));
  }
  // The version is required, so empty data, which skips the loop, gives false, and so does a lone
  // encoding.
  return seen_version;
}

}  // namespace

// Starts with an empty tree rather than a null pointer, as Finish does after a failed load, so
// methods can use CurrentTree() without a null check.
Document::Document() : tree_(std::make_shared<Tree>()) {}

// Two locks are at work: state_mutex_ guards the pointer and the properties, the tree's own mutex
// guards the nodes. The copy returned here keeps the tree alive for the caller even when a load in
// another thread replaces tree_ meanwhile. Code that goes on to read or change nodes takes
// tree->mutex() itself.
std::shared_ptr<Tree> Document::CurrentTree() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return tree_;
}

bool Document::PreserveWhiteSpace() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return properties_.preserve_white_space;
}

NodeContext Document::Context() {
  std::shared_ptr<Tree> tree = CurrentTree();
  // The root is fetched before the return statement because the braces are evaluated from left to
  // right: by the time the node is reached there, `tree` has been moved from and is null.
  pugi::xml_node root = tree->root();
  return {this, std::move(tree), {root, {}}};
}

// The copy takes over the properties but not the path or the last load failure. A shallow clone is
// therefore an empty document with the same settings.
HRESULT Document::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (clone == nullptr)
    return E_INVALIDARG;
  *clone = nullptr;
  return Guard([&] {
    ComObject<Document>* copy = nullptr;
    HRESULT hr = ComObject<Document>::CreateObject(&copy);
    if (FAILED(hr))
      return hr;
    ComPtr<IXMLDOMDocument2> held;
    // From here `held` owns the new object, so the early return for a failed copy releases it.
    held.Attach(copy);
    {
      // The block ends before CurrentTree() is called, which locks state_mutex_ again. That is a
      // plain std::mutex, so holding it across the call would deadlock.
      std::lock_guard<std::mutex> lock(state_mutex_);
      copy->properties_ = properties_;
    }
    if (deep != VARIANT_FALSE) {
      std::shared_ptr<Tree> tree = CurrentTree();
      // Keeps other threads from changing the source tree while its nodes are being copied.
      Lock lock(tree->mutex());
      // The copy is new and not shared yet: its tree needs no lock.
      if (!copy->tree_->CopyChildren(*tree))
        return E_OUTOFMEMORY;
    }
    return held->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(clone));
  });
}

HRESULT Document::get_documentElement(IXMLDOMElement** element) {
  if (element == nullptr)
    return E_INVALIDARG;
  *element = nullptr;
  return Guard([&] {
    NodeContext c = Context();
    Lock lock(c.tree->mutex());
    pugi::xml_node root = c.tree->DocumentElement();
    if (!root)
      return S_FALSE;
    return Wrap(c, {root, {}}, element);
  });
}

HRESULT Document::putref_documentElement(IXMLDOMElement* element) {
  return Guard([&] {
    NodeContext c = Context();
    NodeContext given;
    // Comparing trees rather than documents also refuses an element obtained from this document
    // before a load or loadXML, since those put a new tree in place.
    if (!Unwrap(element, &given) || given.tree != c.tree || given.ref.IsAttribute()) {
      return E_INVALIDARG;
    }
    Lock lock(c.tree->mutex());
    Tree& tree = *c.tree;
    if (given.ref.node.type() != pugi::node_element)
      return E_INVALIDARG;
    pugi::xml_node old = tree.DocumentElement();
    // The element is already in place: nothing is detached and the tree stays untouched.
    if (old == given.ref.node)
      return S_OK;
    pugi::xml_node next;
    if (old) {
      // The following sibling has to be read before Detach, which takes the old element out of its
      // place. With a comment, the element and a second comment under the root, `next` is the
      // second comment and the new element goes between the two. Without an old element it stays
      // null.
      next = tree.Next(old);
      tree.Detach({old, {}});
    }
    // The old element is detached first because a document refuses a second document element. If
    // the insertion then fails, the old one is put back before `next`, so a refused call leaves
    // the document as it was.
    HRESULT hr = tree.Insert(tree.root(), given.ref.node, next);
    if (FAILED(hr) && old)
      tree.Insert(tree.root(), old, next);
    return hr;
  });
}

// Common last step of the creation methods. Name and value are taken as they come, so a caller
// must have run CheckName and CheckText on any text from the client. The node is made in the tree
// current at this moment; a null node is reported as E_OUTOFMEMORY.
HRESULT Document::NewNode(pugi::xml_node_type type, const std::string& name,
                          const std::string& value, REFIID riid, void** out) {
  NodeContext c = Context();
  Lock lock(c.tree->mutex());
  pugi::xml_node node = c.tree->NewNode(type, name, value);
  if (!node)
    return E_OUTOFMEMORY;
  return WrapNode(this, c.tree, {node, {}}, riid, out);
}

HRESULT Document::createElement(BSTR tag_name, IXMLDOMElement** element) {
  if (element == nullptr)
    return E_INVALIDARG;
  *element = nullptr;
  return Guard([&] {
    const std::string name = Utf8(tag_name);
    // The name is checked before NewNode runs, so a bad one leaves no stray node in the tree.
    HRESULT hr = CheckName(name);
    if (FAILED(hr))
      return hr;
    return NewNode(pugi::node_element, name, "", IID_IXMLDOMElement,
                   reinterpret_cast<void**>(element));
  });
}

// Checks and clears the out pointer for createTextNode, createComment and createCDATASection,
// which can therefore pass theirs on with a mere cast.
HRESULT Document::NewCharacterData(pugi::xml_node_type type, BSTR data, REFIID riid, void** out) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = nullptr;
  return Guard([&] {
    const std::string value = Utf8(data);
    HRESULT hr = CheckText(value);
    // A comment cannot hold "--" or end with '-': either would end it early.
    if (SUCCEEDED(hr) && type == pugi::node_comment &&
        (value.find("--") != std::string::npos || value.ends_with('-'))) {
      hr = E_INVALIDARG;
    }
    if (FAILED(hr))
      return hr;
    return NewNode(type, "", value, riid, out);
  });
}

HRESULT Document::createTextNode(BSTR data, IXMLDOMText** text) {
  return NewCharacterData(pugi::node_pcdata, data, IID_IXMLDOMText, reinterpret_cast<void**>(text));
}

HRESULT Document::createComment(BSTR data, IXMLDOMComment** comment) {
  return NewCharacterData(pugi::node_comment, data, IID_IXMLDOMComment,
                          reinterpret_cast<void**>(comment));
}

HRESULT Document::createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) {
  return NewCharacterData(pugi::node_cdata, data, IID_IXMLDOMCDATASection,
                          reinterpret_cast<void**>(cdata));
}

HRESULT Document::createProcessingInstruction(BSTR target, BSTR data,
                                              IXMLDOMProcessingInstruction** pi) {
  if (pi == nullptr)
    return E_INVALIDARG;
  *pi = nullptr;
  return Guard([&] {
    const std::string name = Utf8(target);
    const std::string value = Utf8(data);
    HRESULT hr = CheckName(name);
    if (SUCCEEDED(hr))
      hr = CheckText(value);
    // "?>" inside the data would end the instruction early once the document is written as markup.
    if (SUCCEEDED(hr) && value.find("?>") != std::string::npos)
      hr = E_INVALIDARG;
    // XML reserves this target in every letter case. "xml" passes with data such as version="1.0";
    // "XML" is refused whatever the data, and so is "xml" without a version.
    if (SUCCEEDED(hr) && Lower(name) == "xml" && (name != "xml" || !IsDeclarationData(value))) {
      hr = E_INVALIDARG;
    }
    if (FAILED(hr))
      return hr;
    return NewNode(pugi::node_pi, name, std::string(TrimXmlSpace(value)),
                   IID_IXMLDOMProcessingInstruction, reinterpret_cast<void**>(pi));
  });
}

// Shared by createAttribute and createNode. `attribute` is not checked for null here, so callers
// must pass a valid pointer.
HRESULT Document::NewAttribute(const std::string& name, IXMLDOMAttribute** attribute) {
  HRESULT hr = CheckName(name);
  if (FAILED(hr))
    return hr;
  NodeContext c = Context();
  Lock lock(c.tree->mutex());
  NodeRef made = c.tree->NewAttribute(name, "");
  if (!made.attr)
    return E_OUTOFMEMORY;
  return Wrap(c, made, attribute);
}

HRESULT Document::createAttribute(BSTR name, IXMLDOMAttribute** attribute) {
  if (attribute == nullptr)
    return E_INVALIDARG;
  *attribute = nullptr;
  return Guard([&] { return NewAttribute(Utf8(name), attribute); });
}

// The result is a snapshot: the matching elements are collected once, so unlike childNodes the
// list does not follow later changes of the tree.
HRESULT Document::getElementsByTagName(BSTR tag_name, IXMLDOMNodeList** list) {
  if (list == nullptr)
    return E_INVALIDARG;
  *list = nullptr;
  return Guard([&] {
    NodeContext c = Context();
    const std::string tag = Utf8(tag_name);
    std::vector<ComPtr<IXMLDOMNode>> items;
    {
      // The lock covers both the walk and the wrapping, so no other thread can change the tree
      // between finding an element and wrapping it. Building the list works on the wrapped nodes
      // and is done after the lock is released.
      Lock lock(c.tree->mutex());
      for (const NodeRef& ref : ElementsByTagName(*c.tree, c.ref.node, tag)) {
        ComPtr<IXMLDOMNode> node;
        HRESULT hr = Wrap(c, ref, &node);
        if (FAILED(hr))
          return hr;
        items.push_back(std::move(node));
      }
    }
    return NewNodeList(std::move(items), list);
  });
}

// The name counts for elements, attributes and processing instructions and is ignored for the
// other kinds. The namespace URI is used for elements alone.
HRESULT Document::createNode(VARIANT type, BSTR name, BSTR namespace_uri, IXMLDOMNode** node) {
  if (node == nullptr)
    return E_INVALIDARG;
  *node = nullptr;
  return Guard([&] {
    DOMNodeType kind = NODE_INVALID;
    if (!NodeTypeOf(type, &kind))
      return E_INVALIDARG;
    const std::string text_name = Utf8(name);
    const std::string uri = Utf8(namespace_uri);
    HRESULT hr = S_OK;
    switch (kind) {
      case NODE_ELEMENT: {
        ComPtr<IXMLDOMElement> element;
        hr = createElement(name, &element);
        if (FAILED(hr))
          return hr;
        if (!uri.empty()) {
          // The prefix decides which declaration is written: "a:b" gives xmlns:a, a plain "b"
          // gives xmlns, the default namespace. An empty URI adds no declaration.
          std::size_t colon = text_name.find(':');
          std::string declaration =
              colon == std::string::npos ? "xmlns" : "xmlns:" + text_name.substr(0, colon);
          platform::com::ComVariant value(platform::Utf8ToWide(uri));
          hr = element->setAttribute(platform::com::ComBstr::FromUtf8(declaration), value);
          // `node` is still null at this point, so the caller does not receive an element that
          // lacks its declaration; the local pointer releases it.
          if (FAILED(hr))
            return hr;
        }
        return element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      }
      case NODE_ATTRIBUTE: {
        ComPtr<IXMLDOMAttribute> attribute;
        hr = NewAttribute(text_name, &attribute);
        if (FAILED(hr))
          return hr;
        return attribute->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      }
      // Text, CDATA and comment nodes start empty, so there is nothing to check. The caller fills
      // them in afterwards through the node.
      case NODE_TEXT:
        return NewNode(pugi::node_pcdata, "", "", IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      case NODE_CDATA_SECTION:
        return NewNode(pugi::node_cdata, "", "", IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      case NODE_COMMENT:
        return NewNode(pugi::node_comment, "", "", IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      case NODE_PROCESSING_INSTRUCTION:
        hr = CheckName(text_name);
        // An instruction made here starts without data, and a declaration needs at least its
        // version. "xml" is therefore refused in every letter case; createProcessingInstruction
        // makes the declaration.
        if (SUCCEEDED(hr) && Lower(text_name) == "xml")
          hr = E_INVALIDARG;
        if (FAILED(hr))
          return hr;
        return NewNode(pugi::node_pi, text_name, "", IID_IXMLDOMNode,
                       reinterpret_cast<void**>(node));
      // Documents, fragments, entities and numbers outside the enum all end here.
      default:
        return E_INVALIDARG;
    }
  });
}

// Last step of load and loadXML; a null `tree` means failure. Tree, failure and both paths change
// under one lock, so a reader holding it sees them all from the same load. Calls already under way
// go on with the old tree they got from CurrentTree().
HRESULT Document::Finish(std::shared_ptr<Tree> tree, const LoadFailure& failure,
                         const std::string& url, VARIANT_BOOL* successful) {
  // Has to be settled before `tree` is replaced or moved from, since the null test would no longer
  // tell success from failure.
  const bool loaded = tree != nullptr;
  if (!loaded)
    tree = std::make_shared<Tree>();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    tree_ = std::move(tree);
    failure_ = loaded ? LoadFailure{} : failure;
    // The path goes to one of two fields: url_ after success, failure_url_ after failure. That is
    // why get_url gives an empty text after a failed load while the parse error still names the
    // file.
    failure_url_ = loaded ? std::string() : url;
    url_ = loaded ? url : std::string();
  }
  if (successful != nullptr)
    *successful = loaded ? VARIANT_TRUE : VARIANT_FALSE;
  // S_FALSE is a success code, so a caller that tests with FAILED() alone does not notice a failed
  // load; it has to look at the flag or compare with S_OK.
  return loaded ? S_OK : S_FALSE;
}

// A source that is not a path returns before Finish and leaves the present document in place,
// while a file that cannot be read or parsed empties it. Reading and parsing hold neither of the
// document's locks, so other threads can use the old tree until Finish swaps it.
HRESULT Document::load(VARIANT source, VARIANT_BOOL* successful) {
  if (successful != nullptr)
    *successful = VARIANT_FALSE;
  return Guard([&] {
    std::string path;
    if (!PathOf(source, &path))
      return E_INVALIDARG;
    // Taken once at the start: a change of the property while the file is being read does not
    // affect this load.
    const bool preserve = PreserveWhiteSpace();
    LoadFailure failure;
    std::string bytes;
    std::string text;
    std::shared_ptr<Tree> tree;
    // The first step that fails fills `failure` and the later ones are skipped. `tree` then stays
    // null, which Finish takes as the sign of failure.
    if (ReadDocumentFile(path, &bytes, &failure) && DecodeDocumentBytes(bytes, &text, &failure)) {
      // The raw bytes are no longer needed after decoding. Assigning a new string gives up their
      // buffer, which clear() would keep, so a large file is not held twice during parsing.
      bytes = std::string();
      tree = ParseDocument(std::move(text), preserve, &failure);
    }
    return Finish(std::move(tree), failure, path, successful);
  });
}

HRESULT Document::loadXML(BSTR xml, VARIANT_BOOL* successful) {
  if (successful != nullptr)
    *successful = VARIANT_FALSE;
  return Guard([&] {
    std::wstring_view wide = platform::com::BstrView(xml);
    // The text is already characters: a byte order mark or a declared encoding says nothing.
    if (!wide.empty() && wide.front() == 0xFEFF)
      wide.remove_prefix(1);
    LoadFailure failure;
    std::shared_ptr<Tree> tree;
    // The length is compared in wide characters before the conversion, so a text over the limit is
    // neither converted nor parsed.
    if (wide.size() > kMaxDocumentBytes) {
      failure.code = kErrorTooLarge;
      failure.reason = "The document is larger than the limit of loading.";
    } else {
      tree = ParseDocument(platform::WideToUtf8(wide), PreserveWhiteSpace(), &failure);
    }
    // There is no path to report, so get_url gives an empty text even after a successful loadXML.
    return Finish(std::move(tree), failure, std::string(), successful);
  });
}

HRESULT Document::save(VARIANT destination) {
  return Guard([&] {
    std::string path;
    if (!PathOf(destination, &path))
      return E_INVALIDARG;
    // Indenting adds white space between elements, which would alter a document whose white space
    // is to be kept. The setting at the time of saving counts, not the one used when loading.
    const bool indent = !PreserveWhiteSpace();
    NodeContext c = Context();
    // Held until the file is written, so the output shows one state of the tree; changes from
    // other threads wait.
    Lock lock(c.tree->mutex());
    return SaveDocument(*c.tree, path, indent);
  });
}

HRESULT Document::get_readyState(LONG* state) {
  if (state == nullptr)
    return E_INVALIDARG;
  *state = 4;
  return S_OK;
}

HRESULT Document::get_parseError(IXMLDOMParseError** error) {
  if (error == nullptr)
    return E_INVALIDARG;
  *error = nullptr;
  return Guard([&] {
    LoadFailure failure;
    std::string url;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      failure = failure_;
      url = failure_url_;
    }
    // Built from local copies after state_mutex_ is released, so creating the object does not hold
    // up other calls.
    return ComObject<ParseErrorRecord>::Create(
        IID_IXMLDOMParseError, reinterpret_cast<void**>(error), failure, std::move(url));
  });
}

HRESULT Document::get_url(BSTR* url) {
  if (url == nullptr)
    return E_INVALIDARG;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    text = url_;
  }
  return ReturnText(text, url);
}

// The member pointer picks the flag, so the four boolean properties share one null check and one
// lock here and in PutFlag.
HRESULT Document::GetFlag(bool Properties::*flag, VARIANT_BOOL* value) const {
  if (value == nullptr)
    return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(state_mutex_);
  *value = properties_.*flag ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Document::PutFlag(bool Properties::*flag, VARIANT_BOOL value) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Any non-zero value counts as true and reads back as VARIANT_TRUE: putting 1 gives -1 from the
  // getter.
  properties_.*flag = value != VARIANT_FALSE;
  return S_OK;
}

HRESULT Document::get_async(VARIANT_BOOL* value) {
  return GetFlag(&Properties::async, value);
}
// The flag is stored and read back, but load finishes its work before it returns whatever the
// value.
HRESULT Document::put_async(VARIANT_BOOL value) {
  return PutFlag(&Properties::async, value);
}
HRESULT Document::get_validateOnParse(VARIANT_BOOL* value) {
  return GetFlag(&Properties::validate_on_parse, value);
}
HRESULT Document::put_validateOnParse(VARIANT_BOOL value) {
  return PutFlag(&Properties::validate_on_parse, value);
}
HRESULT Document::get_resolveExternals(VARIANT_BOOL* value) {
  return GetFlag(&Properties::resolve_externals, value);
}
HRESULT Document::put_resolveExternals(VARIANT_BOOL value) {
  return PutFlag(&Properties::resolve_externals, value);
}
HRESULT Document::get_preserveWhiteSpace(VARIANT_BOOL* value) {
  return GetFlag(&Properties::preserve_white_space, value);
}
// Affects loads and saves that come later. White space dropped by an earlier load does not come
// back when this is set to true.
HRESULT Document::put_preserveWhiteSpace(VARIANT_BOOL value) {
  return PutFlag(&Properties::preserve_white_space, value);
}

HRESULT Document::getProperty(BSTR name, VARIANT* value) {
  if (value == nullptr)
    return E_INVALIDARG;
  // Initialises without clearing, so the caller must already have freed whatever the variant held.
  // For an unknown name it stays VT_EMPTY beside the E_INVALIDARG.
  VariantInit(value);
  return Guard([&] {
    const std::string key = Utf8(name);
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (key == "SelectionLanguage") {
      return ReturnVariantText(properties_.selection_language, value);
    }
    if (key == "SelectionNamespaces") {
      return ReturnVariantText(properties_.selection_namespaces, value);
    }
    if (key == "ProhibitDTD") {
      value->vt = VT_BOOL;
      value->boolVal = VARIANT_TRUE;
      return S_OK;
    }
    return E_INVALIDARG;
  });
}

HRESULT Document::setProperty(BSTR name, VARIANT value) {
  return Guard([&] {
    const std::string key = Utf8(name);
    // Handled before the others because its value is converted to a boolean, not to text: a VT_I4
    // of 1 is accepted and 0 is refused. Nothing is stored, since getProperty reports a fixed
    // true.
    if (key == "ProhibitDTD") {
      platform::com::ComVariant flag;
      HRESULT hr = VariantChangeType(&flag, Dereference(value), 0, VT_BOOL);
      if (FAILED(hr))
        return hr;
      // Document type declarations stay refused whatever is asked.
      return flag.boolVal != VARIANT_FALSE ? S_OK : E_INVALIDARG;
    }
    std::string text;
    // The conversion comes before the name is looked at, so a value that cannot become text fails
    // with the conversion's error even when the property is unknown.
    HRESULT hr = VariantText(value, &text);
    if (FAILED(hr))
      return hr;
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (key == "SelectionLanguage") {
      // The comparison is exact, including letter case. A refused value leaves the earlier
      // language in place.
      if (text != "XPath" && text != "XSLPattern")
        return E_INVALIDARG;
      properties_.selection_language = text;
      return S_OK;
    }
    if (key == "SelectionNamespaces") {
      // Stored as given, without checking its form; getProperty hands the same text back.
      properties_.selection_namespaces = text;
      return S_OK;
    }
    return E_INVALIDARG;
  });
}

}  // namespace platform::xml
