// The interfaces and classes of the test servers, shared by the tests, the in-process test
// module and the local test server program.
#pragma once

#include <cmath>
#include <string>

#include "platform/com.h"

// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F01}
inline constexpr IID IID_ITestCalc = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x01}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F02}
inline constexpr IID IID_ITestGreeter = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x02}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F03}: answered by no test object
inline constexpr IID IID_ITestMissing = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x03}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F10}
inline constexpr CLSID CLSID_TestCalc = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x10}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F11}: registered, but the module does not serve it
inline constexpr CLSID CLSID_TestUnserved = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x11}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F12}
inline constexpr GUID APPID_TestServer = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x12}};

// The first ProgID ends in a version number; the second is the same name without one.
inline constexpr const char* kTestCalcProgId = "WendrelTest.Calc.1";
inline constexpr const char* kTestCalcViProgId = "WendrelTest.Calc";

// Used in-process and also across processes, since ITestRemote::MakeChild hands one out. The proxy
// and stub table in remote_marshal.cpp number Add as 0 and Concat as 1, so a new or moved method
// must be changed there too.
struct ITestCalc : IUnknown {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT Concat(BSTR a, BSTR b, BSTR* joined) = 0;
};

// A dual interface.
struct ITestGreeter : IDispatch {
  // The greeting is a newly allocated string that belongs to the caller.
  virtual HRESULT Greet(BSTR name, BSTR* greeting) = 0;
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT put_Count(LONG count) = 0;
  virtual HRESULT Scale(DOUBLE factor, VARIANT_BOOL round, DOUBLE* result) = 0;
};

WENDREL_COM_IID(ITestCalc, IID_ITestCalc)
WENDREL_COM_IID(ITestGreeter, IID_ITestGreeter)

// The calculator object: ITestCalc and the dual ITestGreeter. Greet answers "Hello, <name>";
// Scale multiplies Count by the factor (rounded half to even when asked).
class TestCalc : public ITestCalc, public platform::com::DispatchImpl<TestCalc, ITestGreeter> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestCalc>,
                                                 platform::com::Entry<ITestGreeter>,
                                                 platform::com::Entry<IDispatch, ITestGreeter>>;

  // Lists the members that can be called by name or number through IDispatch. Count is one entry
  // with a getter and a setter, so both share number 2. Add and Concat are absent because they
  // belong to ITestCalc, which is not a dispatch interface.
  static std::span<const platform::com::DispatchEntry> DispatchTable() {
    using platform::com::DispMethod;
    using platform::com::DispProperty;
    // The returned span only points at this array, so it has to be static to outlive the call.
    static const platform::com::DispatchEntry table[] = {
        DispMethod<&ITestGreeter::Greet>(L"Greet", 1),
        DispProperty<&ITestGreeter::get_Count, &ITestGreeter::put_Count>(L"Count", 2),
        DispMethod<&ITestGreeter::Scale>(L"Scale", 3),
    };
    return table;
  }

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr)
      return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT Concat(BSTR a, BSTR b, BSTR* joined) override {
    if (joined == nullptr)
      return E_POINTER;
    // The text is put together in a separate string, so the inputs are only read. The result is a
    // new BSTR, which the caller frees.
    std::wstring text(platform::com::BstrView(a));
    text += platform::com::BstrView(b);
    *joined = platform::com::BstrFromWide(text);
    // A null result here means the allocation failed, so it becomes an error and not an empty
    // success.
    return *joined == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT Greet(BSTR name, BSTR* greeting) override {
    if (greeting == nullptr)
      return E_POINTER;
    std::wstring text = L"Hello, ";
    text += platform::com::BstrView(name);
    *greeting = platform::com::BstrFromWide(text);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = count_;
    return S_OK;
  }
  HRESULT put_Count(LONG count) override {
    count_ = count;
    return S_OK;
  }
  HRESULT Scale(DOUBLE factor, VARIANT_BOOL round, DOUBLE* result) override {
    if (result == nullptr)
      return E_POINTER;
    *result = count_ * factor;
    // Any value other than VARIANT_FALSE asks for rounding, not just VARIANT_TRUE. nearbyint
    // follows the current rounding mode, which by default sends halves to the even neighbour: a
    // Count of 5 with factor 0.5 gives 2.5 and then 2, while a Count of 7 gives 3.5 and then 4.
    if (round != VARIANT_FALSE)
      *result = std::nearbyint(*result);
    return S_OK;
  }

 private:
  // Kept per object: put_Count sets it, and both get_Count and Scale read it, so a new object
  // scales to 0 until a count is set.
  LONG count_ = 0;
};

// ---- The local test server -----------------------------------------------------------------

// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F04}
inline constexpr IID IID_ITestRemote = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x04}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F05}
inline constexpr IID IID_ITestCallback = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x05}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F06}: implemented by the remote object, marshalled nowhere
inline constexpr IID IID_ITestLocalOnly = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x06}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F30}
inline constexpr CLSID CLSID_TestRemote = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x30}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F31}
inline constexpr GUID APPID_TestRemote = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x31}};

// The type of the sink that a caller passes to ITestRemote::CallBack; calls on it go from the
// receiver back to the caller.
struct ITestCallback : IUnknown {
  virtual HRESULT Notify(BSTR text, LONG* answer) = 0;
};

// Unlike the other two interfaces of this section, it has no proxy class or stub table in
// remote_marshal.cpp.
struct ITestLocalOnly : IUnknown {
  virtual HRESULT Nothing() = 0;
};

// Method numbers are the proxy's and stub's table index.
struct ITestRemote : IUnknown {
  // Out strings, arrays and interfaces in this interface follow the COM rule that the caller frees
  // or releases what it receives.
  virtual HRESULT Echo(BSTR text, BSTR* echoed) = 0;                           // 0
  virtual HRESULT Describe(VARIANT value, VARIANT* text) = 0;                  // 1: as text
  virtual HRESULT Reverse(SAFEARRAY* items, SAFEARRAY** reversed) = 0;         // 2: a vector
  virtual HRESULT WhoAmI(LONG* caller_uid, LONG* level, LONG* token_uid) = 0;  // 3
  virtual HRESULT GetIds(LONG* pid, LONG* tid) = 0;                            // 4
  virtual HRESULT CallBack(ITestCallback* sink, BSTR text, LONG* answer) = 0;  // 5
  virtual HRESULT MakeChild(ITestCalc** child) = 0;                            // 6
  // Lets a test choose the HRESULT that comes back, so that failures can be followed through a
  // call as well as successes.
  virtual HRESULT Fail(LONG code) = 0;                                         // 7: returns it
};

// Ties each interface type to its IID, so that templates can find the IID from the type alone.
WENDREL_COM_IID(ITestCallback, IID_ITestCallback)
WENDREL_COM_IID(ITestLocalOnly, IID_ITestLocalOnly)
WENDREL_COM_IID(ITestRemote, IID_ITestRemote)
