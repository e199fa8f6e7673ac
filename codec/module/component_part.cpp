// The component part: the context taken through IComponentInit and read back by the encoder.
#include "component_part.h"

#include <exception>
#include <new>

namespace glyphor::module {

ComponentPart::ComponentPart() : CCComponentT<CCAssembly>(CCLibRevision::kEncoder) {}

HRESULT ComponentPart::Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                                  SHORT* pbSuccess) {
  if (pbSuccess == nullptr)
    return E_POINTER;
  *pbSuccess = 0;
  try {
    // ReadFeatureContext takes the same mutex, so an Initialize on another thread cannot fall
    // between its reads of name and version.
    std::lock_guard lock(context_mutex_);
    return CCComponentT<CCAssembly>::Initialize(FeatureName, FeatureVersion, ContextName,
                                                pbSuccess);
  } catch (const std::bad_alloc&) {
    *pbSuccess = 0;
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    *pbSuccess = 0;
    // Callers must check *pbSuccess as well as the HRESULT: other exceptions, even one from
    // locking, end here as S_OK with 0.
    return S_OK;
  }
}

FeatureContext ComponentPart::ReadFeatureContext() {
  // Zero-filled, so a getter that writes nothing leaves an empty text.
  char name[MAX_PATH] = {};
  char version[MAX_PATH] = {};
  {
    std::lock_guard lock(context_mutex_);
    m_Assembly.GetFeatureName(name);
    m_Assembly.GetFeatureVersion(version);
  }
  // Builds the strings after the lock is released; std::bad_alloc can reach the caller.
  return {name, version};
}

}  // namespace glyphor::module
