// Proxies and stubs of the test interfaces, linked into the tests and the local test server.
#include "test_interfaces.h"

namespace {

using platform::com::InterfaceProxy;
using platform::com::Stub;
using platform::com::StubMethod;

// Each method hands its arguments to Remote together with its own method number, and the stub side
// finds the method by that number. The numbers must match the positions in kTestRemoteStub:
// Reverse sends 2, and the third entry there is its stub.
class TestRemoteProxy : public InterfaceProxy<ITestRemote> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT Echo(BSTR text, BSTR* echoed) override {
    return Remote<&ITestRemote::Echo>(0, text, echoed);
  }
  HRESULT Describe(VARIANT value, VARIANT* text) override {
    return Remote<&ITestRemote::Describe>(1, value, text);
  }
  HRESULT Reverse(SAFEARRAY* items, SAFEARRAY** reversed) override {
    return Remote<&ITestRemote::Reverse>(2, items, reversed);
  }
  HRESULT WhoAmI(LONG* caller_uid, LONG* level, LONG* token_uid) override {
    return Remote<&ITestRemote::WhoAmI>(3, caller_uid, level, token_uid);
  }
  HRESULT GetIds(LONG* pid, LONG* tid) override {
    return Remote<&ITestRemote::GetIds>(4, pid, tid);
  }
  // The sink is itself an interface pointer, as is MakeChild's result, so ITestCallback and
  // ITestCalc need marshallers of their own further down.
  HRESULT CallBack(ITestCallback* sink, BSTR text, LONG* answer) override {
    return Remote<&ITestRemote::CallBack>(5, sink, text, answer);
  }
  HRESULT MakeChild(ITestCalc** child) override {
    return Remote<&ITestRemote::MakeChild>(6, child);
  }
  HRESULT Fail(LONG code) override { return Remote<&ITestRemote::Fail>(7, code); }
};

// The order is part of the call format. Moving an entry without changing the number in the
// matching proxy method would run another method with the wrong arguments.
const StubMethod kTestRemoteStub[] = {
    &Stub<&ITestRemote::Echo>,      &Stub<&ITestRemote::Describe>, &Stub<&ITestRemote::Reverse>,
    &Stub<&ITestRemote::WhoAmI>,    &Stub<&ITestRemote::GetIds>,   &Stub<&ITestRemote::CallBack>,
    &Stub<&ITestRemote::MakeChild>, &Stub<&ITestRemote::Fail>,
};

class TestCallbackProxy : public InterfaceProxy<ITestCallback> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT Notify(BSTR text, LONG* answer) override {
    return Remote<&ITestCallback::Notify>(0, text, answer);
  }
};

const StubMethod kTestCallbackStub[] = {&Stub<&ITestCallback::Notify>};

// Numbering starts again at 0 for each interface, because each has its own stub table.
class TestCalcProxy : public InterfaceProxy<ITestCalc> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT Add(LONG a, LONG b, LONG* sum) override { return Remote<&ITestCalc::Add>(0, a, b, sum); }
  HRESULT Concat(BSTR a, BSTR b, BSTR* joined) override {
    return Remote<&ITestCalc::Concat>(1, a, b, joined);
  }
};

const StubMethod kTestCalcStub[] = {&Stub<&ITestCalc::Add>, &Stub<&ITestCalc::Concat>};

}  // namespace

// These lines join each interface to its proxy class and stub table; a new marshalled interface
// needs all three parts and a line here.
WENDREL_COM_MARSHALLER(ITestRemote, TestRemoteProxy, kTestRemoteStub)
WENDREL_COM_MARSHALLER(ITestCallback, TestCallbackProxy, kTestCallbackStub)
WENDREL_COM_MARSHALLER(ITestCalc, TestCalcProxy, kTestCalcStub)
