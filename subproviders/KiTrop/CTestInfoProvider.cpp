// The bridge of CKWO_TestInfo to the test information handler.
#include "CTestInfoProvider.h"

#include "cclib/CCAssembly.h"
#include "trace/CCVeskTrace.h"

namespace kitrop {

using platform::com::ComBstr;

// Reads the test information rows from the handler into the cache, afresh on each GetData call.
// Init must come first, since it creates the handler that GetData walks, and the cache must be
// attached before GetData uses it. The walk has two stages, single tests and then device entries;
// each row is gathered in a RowData, turned into a CTestInfoClass by Make() and handed to the
// cache. One HRESULT runs through both stages, so a failure in the first also skips the second.
const subproviders::AreaNames kNames = {"TestInfo",
                                        "CKWO_TestInfo",
                                        "CKiTropImpl",
                                        "CKiTropModule",
                                        "CTestInfoClass",
                                        "CTestInfoCache",
                                        "CTestInfoProvider",
                                        false,
                                        false};

namespace {

// Each type here matches the Add method for that property: AddText goes with VT_BSTR, AddLong with
// VT_I4 and AddShort with VT_I2. Change both together.
constexpr subproviders::PropertyType kTypes[] = {
    {"Action", VT_BSTR},
    {"Cycle", VT_BSTR},
    {"KLNClassGUID", VT_BSTR},
    {"KLNDeviceGUID", VT_BSTR},
    {"EndTime", VT_BSTR},
    {"ErrorCode", VT_I4},
    {"ID", VT_I4},
    {"Progress", VT_I4},
    {"Result", VT_I2},
    {"StartTime", VT_BSTR},
    {"State", VT_I2},
    {"SubTest", VT_BSTR},
    {"TestName", VT_BSTR},
    {"ToolName", VT_BSTR},
};

// The flags are alternatives: COM may activate the handler in any one of these four contexts.
constexpr DWORD kAnyContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The twelve values every row has.
struct RowData {
  ULONG id = 0, progress = 0, error_code = 0;
  USHORT state = 0, result = 0;
  ComBstr tool, test, cycle, subtest, action, start, end;

  // Sets the twelve common properties and leaves both GUIDs untouched, so only the device loop
  // adds them. The unsigned numbers end up in signed properties with the same bits: an error_code
  // of 0xFFFFFFFF is stored as -1.
  std::shared_ptr<CTestInfoClass> Make() {
    auto row = std::make_shared<CTestInfoClass>();
    row->AddID(id);
    row->AddToolName(tool.Utf8().c_str());
    row->AddTestName(test.Utf8().c_str());
    row->AddProgress(progress);
    row->AddCycle(cycle.Utf8().c_str());
    row->AddSubTest(subtest.Utf8().c_str());
    row->AddAction(action.Utf8().c_str());
    row->AddStartTime(start.Utf8().c_str());
    row->AddEndTime(end.Utf8().c_str());
    row->AddState(state);
    row->AddResult(result);
    row->AddErrorCode(error_code);
    return row;
  }
};

// The flag counts only after a successful call, so a failure ends a walk even if the flag was left
// true.
bool More(HRESULT hr, VARIANT_BOOL more) {
  return SUCCEEDED(hr) && more != VARIANT_FALSE;
}

}  // namespace

CTestInfoClass::CTestInfoClass() : CInstanceClass(kNames, kTypes) {}

CTestInfoProvider::CTestInfoProvider() : CHandlerProvider(kNames) {}

CTestInfoProvider::~CTestInfoProvider() {
  m_pHandler.Reset();
}

BOOL CTestInfoProvider::Init(CCAssembly* pAssembly) {
  gg_trace.Trace(3, "CTestInfoProvider::Init", "Enter", "Method Init has been entered.", "");
  m_pAssembly = pAssembly;
  ITestInfo* handler = nullptr;
  HRESULT hr = pAssembly != nullptr
                   ? pAssembly->CoCreateInstance(zotrop::kViProgId, &handler, nullptr, kAnyContext)
                   : E_POINTER;
  // Attach takes over the reference that creation returned, without adding one. A null pointer
  // leaves HasHandler() false.
  m_pHandler.Attach(handler);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CTestInfoProvider::Init", "Internal",
                   "m_pAssembly->CoCreateInstance((ZoTrop.TestInfo) failed!", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
  }
  gg_trace.Trace(3, "CTestInfoProvider::Init", "Leave", "Method Init has been left.", "bReturn: %d",
                 TRUE);
  // The result is TRUE even when creation failed; HasHandler() and a FALSE from GetData() report a
  // handler that is not there.
  return TRUE;
}

BOOL CTestInfoProvider::GetData() {
  static constexpr const char* kFn = "CTestInfoProvider::GetData";
  gg_trace.Trace(3, kFn, "Enter", "Method GetData has been entered.", "");
  // Old rows go before the handler is asked, so a repeated request does not add the same tests
  // twice.
  m_pCache->Invalidate();
  BOOL ok = FALSE;
  if (m_pHandler) {
    HRESULT hr = m_pHandler->ResetTestList();
    VARIANT_BOOL more = VARIANT_FALSE;
    if (SUCCEEDED(hr))
      hr = m_pHandler->GetNextTest(&more);
    while (More(hr, more)) {
      // Fresh for each pass, so no text or number of the previous test can carry over into this
      // row.
      RowData data;
      hr = m_pHandler->GetTestData(&data.id, &data.tool, &data.test, &data.progress, &data.cycle,
                                   &data.subtest, &data.action, &data.start, &data.end, &data.state,
                                   &data.result, &data.error_code);
      if (FAILED(hr))
        break;
      m_pCache->FillCache(data.Make());
      // Cleared before each call, so a handler that succeeds without writing the flag ends the
      // loop. For two tests the flag reads true, true, false, which gives two rows.
      more = VARIANT_FALSE;
      hr = m_pHandler->GetNextTest(&more);
    }
    // Reached with a success code only when the test walk ran to its end; otherwise hr keeps the
    // failure and the device loop below is not entered.
    if (SUCCEEDED(hr)) {
      more = VARIANT_FALSE;
      hr = m_pHandler->GetNextKLNData(&more);
    }
    while (More(hr, more)) {
      RowData data;
      ComBstr class_guid, device_guid;
      hr = m_pHandler->GetKLNData(&data.id, &data.tool, &data.test, &data.progress, &data.cycle,
                                  &data.subtest, &data.action, &data.start, &data.end, &data.state,
                                  &data.result, &data.error_code, &class_guid, &device_guid);
      if (FAILED(hr))
        break;
      std::shared_ptr<CTestInfoClass> row = data.Make();
      row->AddKLNClassGUID(class_guid.Utf8().c_str());
      row->AddKLNDeviceGUID(device_guid.Utf8().c_str());
      m_pCache->FillCache(std::move(row));
      more = VARIANT_FALSE;
      hr = m_pHandler->GetNextKLNData(&more);
    }
    // A walk the handler broke off is not a complete answer.
    ok = SUCCEEDED(hr) ? TRUE : FALSE;
    if (!ok) {
      gg_trace.Trace(1, kFn, "Internal", "The handler failed.", "hr: 0x%08X",
                     static_cast<unsigned>(hr));
    }
  }
  gg_trace.Trace(3, kFn, "Internal", "", "Instance Count: %d", m_pCache->GetInstanceCount());
  gg_trace.Trace(3, kFn, "Leave", "Method GetData has been left.", "RetVal: %d", ok);
  return ok;
}

}  // namespace kitrop
