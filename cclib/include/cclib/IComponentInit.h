// IComponentInit: how the component assembly hands its feature context (FeatureName,
// FeatureVersion, ContextName) to a COM object it has created. There is no type library and no
// marshalling code for it: only in-process objects answer it.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

// {887003CB-46B0-4BF4-9F4A-3CD45130F60A}
inline constexpr IID IID_IComponentInit = {
    0x887003CB, 0x46B0, 0x4BF4, {0x9F, 0x4A, 0x3C, 0xD4, 0x51, 0x30, 0xF6, 0x0A}};

struct IComponentInit : IUnknown {
  // Sets *pbSuccess to 1 when the object took the context, else 0. Callers test the flag, not
  // the HRESULT.
  virtual HRESULT Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                             SHORT* pbSuccess) = 0;
};

WENDREL_COM_IID(IComponentInit, IID_IComponentInit)
