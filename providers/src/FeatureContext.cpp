// The feature context of a provider call.
#include "providers/FeatureContext.h"

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/xml/dom.h"

namespace providers {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// A string value of the context; null when it is missing or not a string.
std::optional<std::wstring> StringValue(IWbemContext* pCtx, const wchar_t* name) {
  // The context may hold a name under another type, so a value that is present but not a VT_BSTR
  // counts as missing. An empty string is still a value and comes back as such.
  ComVariant value;
  if (FAILED(pCtx->GetValue(name, 0, &value)) || value.vt != VT_BSTR)
    return std::nullopt;
  return std::wstring(platform::com::BstrView(value.bstrVal));
}

// Fills the UTF-8 key from the three wide strings, which stay as they are. The limit holds for the
// sum of the byte lengths, not for each part: "F", "2" and "C" make 3, and a sum of exactly
// kMaxFeatureKey still passes.
std::optional<FeatureContext> WithKey(FeatureContext context) {
  context.key.featureName = platform::WideToUtf8(context.featureName);
  context.key.featureVersion = platform::WideToUtf8(context.featureVersion);
  context.key.contextName = platform::WideToUtf8(context.contextName);
  if (context.key.featureName.size() + context.key.featureVersion.size() +
          context.key.contextName.size() >
      kMaxFeatureKey) {
    return std::nullopt;
  }
  return context;
}

// The "value" attribute of the one node the expression selects; empty when there is none.
std::wstring SettingOf(IXMLDOMElement* root, const wchar_t* key) {
  // For FeatureName this gives //configuration/appSettings/add[@key = "FeatureName"]. The key goes
  // in without escaping, so it must not contain a double quote; the callers here pass fixed names.
  std::wstring xpath = std::wstring(L"//configuration/appSettings/add[@key = \"") + key + L"\"]";
  ComBstr query(xpath);
  ComPtr<IXMLDOMNode> node;
  // No match is reported as S_FALSE, which FAILED lets through, so the pointer is checked as well.
  if (FAILED(root->selectSingleNode(query, &node)) || !node)
    return {};
  ComPtr<IXMLDOMElement> element;
  if (FAILED(node.As(&element)) || !element)
    return {};
  ComBstr name(L"value");
  ComVariant value;
  if (FAILED(element->getAttribute(name, &value)) || value.vt != VT_BSTR)
    return {};
  return std::wstring(platform::com::BstrView(value.bstrVal));
}

}  // namespace

std::optional<FeatureContext> FeatureContextFromFile(const std::string& configFile) {
  if (configFile.empty() || configFile.size() > kMaxFeatureKey)
    return std::nullopt;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid)))
    return std::nullopt;
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(&document))) ||
      !document) {
    return std::nullopt;
  }
  ComVariant source(platform::Utf8ToWide(configFile));
  VARIANT_BOOL loaded = VARIANT_FALSE;
  // A document that cannot be read or parsed gives S_FALSE with loaded at VARIANT_FALSE, so the
  // result code alone would not show it.
  if (FAILED(document->load(source, &loaded)) || loaded == VARIANT_FALSE)
    return std::nullopt;
  ComPtr<IXMLDOMElement> root;
  if (FAILED(document->get_documentElement(&root)) || !root)
    return std::nullopt;
  FeatureContext context;
  context.featureName = SettingOf(root.Get(), L"FeatureName");
  context.featureVersion = SettingOf(root.Get(), L"FeatureVersion");
  context.contextName = SettingOf(root.Get(), L"ContextName");
  // SettingOf gives an empty string both for a missing and for an empty setting, so the file must
  // name all three. A context object may carry an empty string.
  if (context.featureName.empty() || context.featureVersion.empty() ||
      context.contextName.empty()) {
    return std::nullopt;
  }
  return WithKey(std::move(context));
}

std::optional<FeatureContext> FeatureContextOf(IWbemContext* pCtx, const std::string& configFile) {
  if (pCtx == nullptr)
    return std::nullopt;
  std::optional<std::wstring> name = StringValue(pCtx, L"FeatureName");
  // The feature name alone decides the source. Once it is a string in pCtx, a missing version or
  // context name ends in nullopt, and values from the object and the file are never mixed.
  if (!name)
    return FeatureContextFromFile(configFile);
  std::optional<std::wstring> version = StringValue(pCtx, L"FeatureVersion");
  std::optional<std::wstring> context_name =
      version ? StringValue(pCtx, L"ContextName") : std::nullopt;
  if (!version || !context_name)
    return std::nullopt;
  FeatureContext context;
  context.featureName = std::move(*name);
  context.featureVersion = std::move(*version);
  context.contextName = std::move(*context_name);
  return WithKey(std::move(context));
}

}  // namespace providers
