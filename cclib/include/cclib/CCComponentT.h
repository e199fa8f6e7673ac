// The base of the COM objects that the component assembly creates (the subproviders, the
// handlers, the result code encoder): it implements IComponentInit and owns the object's own
// CCAssembly, so that the object creates its children with the context it was given.
//
//   class CKiVellImpl : public ITestSuiteConfigSub, public CCComponentT<CCAssembly> {
//    public:
//     using Interfaces = platform::com::InterfaceMap<
//         platform::com::Entry<ITestSuiteConfigSub>, platform::com::Entry<IComponentInit>>;
//   };
#pragma once

#include "cclib/CCAssembly.h"
#include "cclib/CCLibRevision.h"
#include "cclib/IComponentInit.h"
#include "platform/com/bstr.h"
#include "trace/CCVeskTrace.h"

template <class Assembly>
class CCComponentT : public IComponentInit {
 public:
  explicit CCComponentT(CCLibRevision revision = CCLibRevision::kStandard) : m_Assembly(revision) {
    if (Traces()) {
      gg_trace.Trace(5, "CCComponentT<class CCAssembly>::CCComponentT", "Internal",
                     "An instance of CCComponent has been constructed", "");
    }
  }
  CCComponentT(const CCComponentT&) = delete;
  CCComponentT& operator=(const CCComponentT&) = delete;

  // Initialises the object's assembly with the context; *pbSuccess is 1 when that worked, else
  // 0. S_OK in every case but a null flag pointer.
  HRESULT Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                     SHORT* pbSuccess) override {
    if (pbSuccess == nullptr)
      return E_POINTER;
    *pbSuccess = 0;
    std::string name = platform::com::Utf8FromBstr(FeatureName);
    std::string version = platform::com::Utf8FromBstr(FeatureVersion);
    std::string context = platform::com::Utf8FromBstr(ContextName);
    if (m_Assembly.Initialize(name.c_str(), version.c_str(), context.c_str()))
      *pbSuccess = 1;
    return S_OK;
  }

  Assembly& GetAssembly() { return m_Assembly; }
  const Assembly& GetAssembly() const { return m_Assembly; }

 protected:
  ~CCComponentT() {
    if (Traces()) {
      gg_trace.Trace(5, "CCComponentT<class CCAssembly>::~CCComponentT", "Internal",
                     "An instance of CCComponent has been destructed", "");
    }
  }

  Assembly m_Assembly;

 private:
  bool Traces() const { return m_Assembly.GetRevision() != CCLibRevision::kEncoder; }
};
