// The reader of "LangInfo.xml" in the installation's Config folder: the languages in file order
// and the translated text of an ID in the current language.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "handlers/XmlDom.h"
#include "platform/types.h"

class CCKwo_LangInfo {
 public:
  enum State : DWORD { kNotRead = 0, kValid = 1, kInvalid = 2 };

  CCKwo_LangInfo();
  ~CCKwo_LangInfo();
  CCKwo_LangInfo(const CCKwo_LangInfo&) = delete;
  CCKwo_LangInfo& operator=(const CCKwo_LangInfo&) = delete;

  void Initialize();
  // Initialize when not yet read; otherwise the next GetNextLang gives the first language.
  void Reset();
  // Steps to the next language; false after the last.
  bool GetNextLang();
  // The code of the current language; empty when there is none.
  std::string GetLang();
  // The text of the ID in the current language; the default (or, without one, the ID itself)
  // when there is none.
  std::string Translate(const char* szID, const char* szDefault = nullptr);

  State GetState() const { return m_dwState; }

 private:
  std::string m_szConfigFolder;
  State m_dwState = kNotRead;
  handlers::ComPtr<IXMLDOMDocument> m_pDOMLangInfo;
  std::vector<handlers::ComPtr<IXMLDOMNode>> m_pNodesLang;
  std::size_t m_nextLang = 0;
  handlers::ComPtr<IXMLDOMNode> m_pNodeLang;
};
