// The document object: loading, saving, creating nodes and the document's properties. Both
// classes (the plain and the free-threaded document) are this object; every object of a
// document locks its tree, so either may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "objects.h"
#include "parser.h"
#include "platform/com/server.h"

namespace platform::xml {

class Document : public NodeBase<IXMLDOMDocument2> {
 public:
  using Interfaces =
      platform::com::InterfaceMap<platform::com::Entry<IXMLDOMDocument2>,
                                  platform::com::Entry<IXMLDOMDocument, IXMLDOMDocument2>,
                                  platform::com::Entry<IXMLDOMNode, IXMLDOMDocument2>,
                                  platform::com::Entry<INodeInternal>>;

  Document();

  std::shared_ptr<Tree> CurrentTree() const;
  bool PreserveWhiteSpace() const;

  NodeContext Context() override;

  HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override;

  HRESULT get_documentElement(IXMLDOMElement** element) override;
  HRESULT putref_documentElement(IXMLDOMElement* element) override;
  HRESULT createElement(BSTR tag_name, IXMLDOMElement** element) override;
  HRESULT createTextNode(BSTR data, IXMLDOMText** text) override;
  HRESULT createComment(BSTR data, IXMLDOMComment** comment) override;
  HRESULT createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) override;
  HRESULT createProcessingInstruction(BSTR target, BSTR data,
                                      IXMLDOMProcessingInstruction** pi) override;
  HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) override;
  HRESULT getElementsByTagName(BSTR tag_name, IXMLDOMNodeList** list) override;
  HRESULT createNode(VARIANT type, BSTR name, BSTR namespace_uri, IXMLDOMNode** node) override;
  HRESULT load(VARIANT source, VARIANT_BOOL* successful) override;
  HRESULT get_readyState(LONG* state) override;
  HRESULT get_parseError(IXMLDOMParseError** error) override;
  HRESULT get_url(BSTR* url) override;
  HRESULT get_async(VARIANT_BOOL* value) override;
  HRESULT put_async(VARIANT_BOOL value) override;
  HRESULT loadXML(BSTR xml, VARIANT_BOOL* successful) override;
  HRESULT save(VARIANT destination) override;
  HRESULT get_validateOnParse(VARIANT_BOOL* value) override;
  HRESULT put_validateOnParse(VARIANT_BOOL value) override;
  HRESULT get_resolveExternals(VARIANT_BOOL* value) override;
  HRESULT put_resolveExternals(VARIANT_BOOL value) override;
  HRESULT get_preserveWhiteSpace(VARIANT_BOOL* value) override;
  HRESULT put_preserveWhiteSpace(VARIANT_BOOL value) override;
  HRESULT getProperty(BSTR name, VARIANT* value) override;
  HRESULT setProperty(BSTR name, VARIANT value) override;

 private:
  struct Properties {
    bool async = true;
    bool validate_on_parse = true;
    bool resolve_externals = false;
    bool preserve_white_space = false;
    std::string selection_language = "XPath";
    std::string selection_namespaces;
  };

  // A new node of `type`, detached, as `riid`.
  // A new text, comment or CDATA node holding `data`, once the text is one such a node can hold.
  HRESULT NewCharacterData(pugi::xml_node_type type, BSTR data, REFIID riid, void** out);
  HRESULT NewNode(pugi::xml_node_type type, const std::string& name, const std::string& value,
                  REFIID riid, void** out);
  HRESULT NewAttribute(const std::string& name, IXMLDOMAttribute** attribute);
  // Makes `tree` (or an empty one) the document's content and records how loading went.
  HRESULT Finish(std::shared_ptr<Tree> tree, const LoadFailure& failure, const std::string& url,
                 VARIANT_BOOL* successful);
  HRESULT GetFlag(bool Properties::*flag, VARIANT_BOOL* value) const;
  HRESULT PutFlag(bool Properties::*flag, VARIANT_BOOL value);

  // A leaf lock: held only to read or replace these members, never around other locks.
  mutable std::mutex state_mutex_;
  std::shared_ptr<Tree> tree_;
  Properties properties_;
  std::string url_;
  LoadFailure failure_;
  std::string failure_url_;
};

class FreeThreadedDocument : public Document {};

}  // namespace platform::xml
