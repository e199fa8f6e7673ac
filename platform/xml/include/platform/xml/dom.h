// The XML document object model as COM interfaces: documents, nodes of each kind, node lists,
// attribute maps and the parse error record. Objects come from CoCreateInstance by the ProgIDs
// in platform/xml.h; every method returns an HRESULT and fills its last (out) parameter.
//
// Conventions shared by all of them: a null out pointer gives E_INVALIDARG; a look-up that finds
// nothing (selectSingleNode, getNamedItem, getAttribute, item past the end, firstChild of a leaf,
// ...) gives S_FALSE with a null node or a VT_NULL value; out texts are new BSTRs the caller
// frees; out interfaces carry a reference the caller releases.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

// {46D0E8DA-66F1-4116-9B27-3B8A651F1001}
inline constexpr IID IID_IXMLDOMNode = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x01}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1002}
inline constexpr IID IID_IXMLDOMDocument = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x02}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1003}
inline constexpr IID IID_IXMLDOMDocument2 = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x03}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1004}
inline constexpr IID IID_IXMLDOMElement = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x04}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1005}
inline constexpr IID IID_IXMLDOMAttribute = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x05}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1006}
inline constexpr IID IID_IXMLDOMCharacterData = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x06}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1007}
inline constexpr IID IID_IXMLDOMText = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x07}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1008}
inline constexpr IID IID_IXMLDOMComment = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x08}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F1009}
inline constexpr IID IID_IXMLDOMCDATASection = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x09}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F100A}
inline constexpr IID IID_IXMLDOMProcessingInstruction = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x0A}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F100B}
inline constexpr IID IID_IXMLDOMNodeList = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x0B}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F100C}
inline constexpr IID IID_IXMLDOMNamedNodeMap = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x0C}};
// {46D0E8DA-66F1-4116-9B27-3B8A651F100D}
inline constexpr IID IID_IXMLDOMParseError = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x0D}};

struct IXMLDOMDocument;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMCDATASection;
struct IXMLDOMProcessingInstruction;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMParseError;

struct IXMLDOMNode : IUnknown {
  // "#document", "#text", "#comment", "#cdata-section", the tag, attribute or PI target name.
  virtual HRESULT get_nodeName(BSTR* name) = 0;
  // VT_BSTR for attributes, texts, comments and processing instructions; VT_NULL with
  // S_FALSE for elements and the document.
  virtual HRESULT get_nodeValue(VARIANT* value) = 0;
  virtual HRESULT put_nodeValue(VARIANT value) = 0;
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  // A live list: it follows later changes of the children. Attributes have no children; their
  // value is their text.
  virtual HRESULT get_childNodes(IXMLDOMNodeList** children) = 0;
  virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_lastChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_previousSibling(IXMLDOMNode** sibling) = 0;
  virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
  // The attributes of an element (live); S_FALSE and null for other nodes.
  virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
  // `refChild` is a node (VT_UNKNOWN or VT_DISPATCH) among the children, or empty / VT_NULL
  // to append. A node that already has a parent is moved. Nodes of another document are
  // refused (E_INVALIDARG), as are changes the document's rules forbid (E_FAIL: a second
  // document element, text outside it, a node under itself).
  virtual HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild,
                               IXMLDOMNode** outNewChild) = 0;
  virtual HRESULT replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild,
                               IXMLDOMNode** outOldChild) = 0;
  // The removed node stays usable and may be inserted again.
  virtual HRESULT removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
  virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
  // S_FALSE with VARIANT_FALSE for a node without children.
  virtual HRESULT hasChildNodes(VARIANT_BOOL* hasChild) = 0;
  virtual HRESULT get_ownerDocument(IXMLDOMDocument** document) = 0;
  virtual HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) = 0;
  // The text of the node and all its descendants.
  virtual HRESULT get_text(BSTR* text) = 0;
  // Replaces the children of an element by one text node; sets the value of the others.
  virtual HRESULT put_text(BSTR text) = 0;
  // The node and its descendants as markup.
  virtual HRESULT get_xml(BSTR* xmlString) = 0;
  // XPath 1.0 with this node as context. A rejected expression, or one that does not give a
  // node set, fails with E_FAIL; an empty result is an empty list (S_OK).
  virtual HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
  // The first node of the result in document order; S_FALSE and null when there is none.
  virtual HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
};

struct IXMLDOMNodeList : IUnknown {
  // S_FALSE and null for an index outside 0 .. length - 1.
  virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
  virtual HRESULT get_length(LONG* listLength) = 0;
  // The next node of the list's own walk; S_FALSE and null after the last.
  virtual HRESULT nextNode(IXMLDOMNode** nextItem) = 0;
  virtual HRESULT reset() = 0;
};

struct IXMLDOMNamedNodeMap : IUnknown {
  virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
  // Adds an attribute node that belongs to no element; one of the same name is replaced and
  // handed back in `nameItem`.
  virtual HRESULT setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) = 0;
  virtual HRESULT removeNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
  virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
  virtual HRESULT get_length(LONG* listLength) = 0;
  virtual HRESULT nextNode(IXMLDOMNode** nextItem) = 0;
  virtual HRESULT reset() = 0;
};

struct IXMLDOMElement : IXMLDOMNode {
  virtual HRESULT get_tagName(BSTR* tagName) = 0;
  // VT_BSTR with S_OK, or VT_NULL with S_FALSE when the element has no such attribute.
  virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
  // The value is converted to text (numbers in the C locale).
  virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
  virtual HRESULT removeAttribute(BSTR name) = 0;
  virtual HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) = 0;
  virtual HRESULT setAttributeNode(IXMLDOMAttribute* DOMAttribute,
                                   IXMLDOMAttribute** attributeNode) = 0;
  virtual HRESULT removeAttributeNode(IXMLDOMAttribute* DOMAttribute,
                                      IXMLDOMAttribute** attributeNode) = 0;
  // Descendant elements of that tag name ("*" for all), in document order.
  virtual HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
};

struct IXMLDOMAttribute : IXMLDOMNode {
  virtual HRESULT get_name(BSTR* attributeName) = 0;
  virtual HRESULT get_value(VARIANT* attributeValue) = 0;
  virtual HRESULT put_value(VARIANT attributeValue) = 0;
};

struct IXMLDOMCharacterData : IXMLDOMNode {
  virtual HRESULT get_data(BSTR* data) = 0;
  virtual HRESULT put_data(BSTR data) = 0;
  virtual HRESULT get_length(LONG* dataLength) = 0;
};

struct IXMLDOMText : IXMLDOMCharacterData {};
struct IXMLDOMComment : IXMLDOMCharacterData {};
struct IXMLDOMCDATASection : IXMLDOMText {};

// Also the XML declaration, as target "xml".
struct IXMLDOMProcessingInstruction : IXMLDOMNode {
  virtual HRESULT get_target(BSTR* name) = 0;
  virtual HRESULT get_data(BSTR* value) = 0;
  virtual HRESULT put_data(BSTR value) = 0;
};

// What the last load or loadXML found wrong; errorCode 0 after a successful one.
struct IXMLDOMParseError : IUnknown {
  virtual HRESULT get_errorCode(LONG* errorCode) = 0;
  virtual HRESULT get_url(BSTR* urlString) = 0;
  virtual HRESULT get_reason(BSTR* reasonString) = 0;
  // The line of the document that holds the error.
  virtual HRESULT get_srcText(BSTR* sourceString) = 0;
  // Line and position counted from 1, file position (in characters) from 0.
  virtual HRESULT get_line(LONG* lineNumber) = 0;
  virtual HRESULT get_linepos(LONG* linePosition) = 0;
  virtual HRESULT get_filepos(LONG* filePosition) = 0;
};

struct IXMLDOMDocument : IXMLDOMNode {
  virtual HRESULT get_documentElement(IXMLDOMElement** DOMElement) = 0;
  // Replaces the document element (or adds it to an empty document).
  virtual HRESULT putref_documentElement(IXMLDOMElement* DOMElement) = 0;
  // Creation: the new node belongs to this document and to no parent yet.
  virtual HRESULT createElement(BSTR tagName, IXMLDOMElement** element) = 0;
  virtual HRESULT createTextNode(BSTR data, IXMLDOMText** text) = 0;
  virtual HRESULT createComment(BSTR data, IXMLDOMComment** comment) = 0;
  virtual HRESULT createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) = 0;
  // Target "xml" makes the XML declaration from `data` (version, encoding, standalone).
  virtual HRESULT createProcessingInstruction(BSTR target, BSTR data,
                                              IXMLDOMProcessingInstruction** pi) = 0;
  virtual HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
  virtual HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
  // `type` is a DOMNodeType (VT_I4 and the like) or its name ("element", "attribute", "text",
  // "cdatasection", "comment", "processinginstruction"). A namespace URI given for an element
  // is declared on it.
  virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
  // Loads a local file named by a VT_BSTR path. S_OK with VARIANT_TRUE, or S_FALSE with
  // VARIANT_FALSE and the cause in parseError; the document is then empty. URLs other than a
  // plain path, document type declarations and documents over 64 MiB are refused. Loading is
  // always synchronous.
  virtual HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
  // Always 4 (complete): loading is synchronous.
  virtual HRESULT get_readyState(LONG* value) = 0;
  virtual HRESULT get_parseError(IXMLDOMParseError** errorObj) = 0;
  // The path of the last successful load; empty otherwise.
  virtual HRESULT get_url(BSTR* urlString) = 0;
  virtual HRESULT get_async(VARIANT_BOOL* isAsync) = 0;
  virtual HRESULT put_async(VARIANT_BOOL isAsync) = 0;
  virtual HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
  // Writes the document as UTF-8 to the file named by a VT_BSTR path, keeping the declaration
  // the document has (its encoding becomes UTF-8). The file is replaced whole or not at all.
  virtual HRESULT save(VARIANT destination) = 0;
  // Accepted and kept; there is no document type to validate against.
  virtual HRESULT get_validateOnParse(VARIANT_BOOL* isValidating) = 0;
  virtual HRESULT put_validateOnParse(VARIANT_BOOL isValidating) = 0;
  // Accepted and kept; external entities are never resolved.
  virtual HRESULT get_resolveExternals(VARIANT_BOOL* isResolving) = 0;
  virtual HRESULT put_resolveExternals(VARIANT_BOOL isResolving) = 0;
  // False (the default): white-space-only text between elements is dropped when loading,
  // text reads trimmed and save indents. True: all text is kept as it is.
  virtual HRESULT get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) = 0;
  virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL isPreserving) = 0;
};

// Properties by name: "SelectionLanguage" ("XPath"; "XSLPattern" is accepted and evaluated as
// XPath), "SelectionNamespaces" (kept), "ProhibitDTD" (only true). Others give E_INVALIDARG.
struct IXMLDOMDocument2 : IXMLDOMDocument {
  virtual HRESULT getProperty(BSTR name, VARIANT* value) = 0;
  virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
};

WENDREL_COM_IID(IXMLDOMNode, IID_IXMLDOMNode)
WENDREL_COM_IID(IXMLDOMDocument, IID_IXMLDOMDocument)
WENDREL_COM_IID(IXMLDOMDocument2, IID_IXMLDOMDocument2)
WENDREL_COM_IID(IXMLDOMElement, IID_IXMLDOMElement)
WENDREL_COM_IID(IXMLDOMAttribute, IID_IXMLDOMAttribute)
WENDREL_COM_IID(IXMLDOMCharacterData, IID_IXMLDOMCharacterData)
WENDREL_COM_IID(IXMLDOMText, IID_IXMLDOMText)
WENDREL_COM_IID(IXMLDOMComment, IID_IXMLDOMComment)
WENDREL_COM_IID(IXMLDOMCDATASection, IID_IXMLDOMCDATASection)
WENDREL_COM_IID(IXMLDOMProcessingInstruction, IID_IXMLDOMProcessingInstruction)
WENDREL_COM_IID(IXMLDOMNodeList, IID_IXMLDOMNodeList)
WENDREL_COM_IID(IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap)
WENDREL_COM_IID(IXMLDOMParseError, IID_IXMLDOMParseError)
