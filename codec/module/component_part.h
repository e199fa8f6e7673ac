// The component part of the module's objects: CCComponentT with the encoder's revision of the
// assembly, its IComponentInit kept from throwing across the interface and serialised with the
// reading of the feature context.
#pragma once

#include <mutex>

#include "cclib/CCComponentT.h"
#include "glyphor/encoder.h"

namespace glyphor::module {

class ComponentPart : public CCComponentT<CCAssembly> {
 public:
  ComponentPart();

  // Sets *pbSuccess to 1 when the assembly took the context; S_OK unless *pbSuccess is null
  // (E_POINTER) or memory ran out (E_OUTOFMEMORY).
  HRESULT Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                     SHORT* pbSuccess) override;

 protected:
  ~ComponentPart() = default;

  // The feature name and version given by the last IComponentInit::Initialize, each as the
  // assembly hands it out into a buffer of MAX_PATH characters. Throws std::bad_alloc only.
  FeatureContext ReadFeatureContext();

 private:
  // The assembly changes its texts under its own lock but hands them out without one.
  std::mutex context_mutex_;
};

}  // namespace glyphor::module
