// The classes and the probe interface of the cclib test server module, shared by the module
// and the tests that create its objects through the component assembly.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// {5B0E7C2A-91D4-4C3E-8A6F-2D7B1E9C4A01}
inline constexpr IID IID_ICCLibTestProbe = {
    0x5B0E7C2A, 0x91D4, 0x4C3E, {0x8A, 0x6F, 0x2D, 0x7B, 0x1E, 0x9C, 0x4A, 0x01}};
// {5B0E7C2A-91D4-4C3E-8A6F-2D7B1E9C4A10}
inline constexpr CLSID CLSID_CCLibTestComponent = {
    0x5B0E7C2A, 0x91D4, 0x4C3E, {0x8A, 0x6F, 0x2D, 0x7B, 0x1E, 0x9C, 0x4A, 0x10}};
// {5B0E7C2A-91D4-4C3E-8A6F-2D7B1E9C4A11}
inline constexpr CLSID CLSID_CCLibTestNoInit = {
    0x5B0E7C2A, 0x91D4, 0x4C3E, {0x8A, 0x6F, 0x2D, 0x7B, 0x1E, 0x9C, 0x4A, 0x11}};
// {5B0E7C2A-91D4-4C3E-8A6F-2D7B1E9C4A12}
inline constexpr CLSID CLSID_CCLibTestRefusing = {
    0x5B0E7C2A, 0x91D4, 0x4C3E, {0x8A, 0x6F, 0x2D, 0x7B, 0x1E, 0x9C, 0x4A, 0x12}};

inline constexpr const char* kTestComponentProgId = "CCLibTest.Component";
inline constexpr const char* kTestNoInitProgId = "CCLibTest.NoInit";
inline constexpr const char* kTestRefusingProgId = "CCLibTest.Refusing";

// What an object of the test module tells about itself.
struct ICCLibTestProbe : IUnknown {
  // The feature context its own assembly holds (empty texts without one).
  virtual HRESULT GetContext(BSTR* name, BSTR* version, BSTR* context) = 0;
  // 1 when its own assembly is initialised.
  virtual HRESULT IsAssemblyInitialized(SHORT* initialized) = 0;
  // Creates an object through its own assembly, as a component creates its children.
  virtual HRESULT CreateChild(BSTR viProgId, ICCLibTestProbe** child) = 0;
};

WENDREL_COM_IID(ICCLibTestProbe, IID_ICCLibTestProbe)
