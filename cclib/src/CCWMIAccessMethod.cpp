// CCWMIAccess: method calls prepared step by step or made in one step with parameter records,
// and the one-shot operations that connect a temporary object for one read, write or call.
#include <string>
#include <string_view>

#include "CCWMIAccessSupport.h"
#include "cclib/CCWMIAccess.h"

using cclib_wmi::Address;
using cclib_wmi::MethodTrace;
using cclib_wmi::Text;
using cclib_wmi::WideName;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// The class an object path names: after the server and namespace part when there is one, up to
// the keys ("Class.ID=5", "Class=@", "\\.\root\QEVV1:Class.ID=5").
std::string ClassOfPath(std::string_view path) {
  std::size_t start = 0;
  // The dot in a server part such as "\\." would otherwise pass for the start of the keys, so a
  // path that opens with two slashes gets its own treatment.
  bool absolute = path.starts_with("\\\\") || path.starts_with("//");
  std::size_t colon = path.find(':');
  std::size_t keys = path.find_first_of(".=", absolute ? colon : 0);
  // In a relative path a colon ends the namespace only when it stands before the keys.
  // "root\x:Class.ID=5" starts at "Class", while in a path like Class.ID="a:b" the colon belongs
  // to a key value and start stays 0.
  if (colon != std::string_view::npos && (absolute || colon < keys))
    start = colon + 1;
  // The search begins after the namespace part, so "\\.\root\QEVV1:Class.ID=5" stops at the dot
  // behind "Class". A path without keys has no end mark and gives everything from start on.
  std::size_t end = path.find_first_of(".=", start);
  return std::string(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
}

}  // namespace

// ---- Prepared calls.

HRESULT CCWMIAccess::GetMethodSignature(const char* szClassname, const char* szMethodName) {
  // First step of a prepared call: it reads the class definition, takes the input signature of the
  // method from it and spawns an empty instance into m_pInParams. SetMethodInputParameter then
  // fills that instance and ExecuteMethod or ExecuteMethodAsync sends it.
  MethodTrace trace("GetMethodSignature");
  trace.Enter("szClassname: %s, szMethodName: %s", Text(szClassname), Text(szMethodName));
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because m_pWbemServices member not initialized!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  // Both parameter objects go before the names are checked, so a failure further down cannot leave
  // the inputs or results of an earlier call behind for the next one.
  m_pInParams.Reset();
  m_pOutParams.Reset();
  ComBstr className;
  WideName method(szMethodName);
  if (FAILED(cclib_wmi::MakeBstr(szClassname, className)) || !method.ok()) {
    trace.Internal("Invalid class or method name specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  ComPtr<IWbemClassObject> classObject;
  HRESULT hr = m_pWbemServices->GetObject(className, 0, m_pContext.Get(), &classObject, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetObject (native) failed!", hr);
    return trace.Leave(hr);
  }
  ComPtr<IWbemClassObject> inSignature;
  hr = classObject->GetMethod(method.get(), 0, &inSignature, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetMethod (native) failed!", hr);
    return trace.Leave(hr);
  }
  // A method without input parameters yields no signature object. That counts as success with
  // m_pInParams left empty; ExecuteMethod then passes null, and SetMethodInputParameter answers
  // WBEM_E_UNEXPECTED.
  if (inSignature) {
    hr = inSignature->SpawnInstance(0, &m_pInParams);
    if (FAILED(hr)) {
      trace.Failure("Throwing exception because SpawnInstance (native) failed!", hr);
      m_pInParams.Reset();
    }
  }
  return trace.Leave(hr);
}

// Needs a GetMethodSignature that left an instance in m_pInParams. Any failure past that first
// check drops the instance together with the values already set, so the caller has to begin again
// with GetMethodSignature rather than go on to ExecuteMethod, which accepts an empty m_pInParams
// as "no inputs".
HRESULT CCWMIAccess::SetMethodInputParameter(const char* szParameterName,
                                             VARIANT* pvParameterValue) {
  MethodTrace trace("SetMethodInputParameter");
  trace.Enter("szParameterName: %s, pvParameterValue: 0x%08" PRIXPTR, Text(szParameterName),
              Address(pvParameterValue));
  if (!m_pInParams) {
    trace.Internal("Throwing exception because input instance member invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  WideName name(szParameterName);
  if (!name.ok() || pvParameterValue == nullptr) {
    trace.Internal("Invalid parameter name or value pointer specified");
    m_pInParams.Reset();
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  HRESULT hr = m_pInParams->Put(name.get(), 0, pvParameterValue, 0);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because Put (native) failed!", hr);
    m_pInParams.Reset();
  }
  return trace.Leave(hr);
}

// Runs the method and waits for it, since neither the flag for an immediate return nor a call
// result object is passed. After success m_pInParams stays, so the same inputs can be sent again,
// and m_pOutParams holds the results for GetMethodOutputParameter. When ExecMethod fails, both are
// dropped; invalid arguments leave both as they were.
HRESULT CCWMIAccess::ExecuteMethod(const char* szPath, const char* szMethodName) {
  MethodTrace trace("ExecuteMethod");
  trace.Enter("szPath: %s, szMethodName: %s", Text(szPath), Text(szMethodName));
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because IWbemServices pointer is invalid!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr path, method;
  if (FAILED(cclib_wmi::MakeBstr(szPath, path)) ||
      FAILED(cclib_wmi::MakeBstr(szMethodName, method))) {
    trace.Internal("Invalid path or method name specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  m_pOutParams.Reset();
  HRESULT hr = m_pWbemServices->ExecMethod(path, method, 0, m_pContext.Get(), m_pInParams.Get(),
                                           &m_pOutParams, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because ExecMethod (native) failed!", hr);
    m_pInParams.Reset();
    m_pOutParams.Reset();
  }
  return trace.Leave(hr);
}

// Reads from the m_pOutParams that the last successful call left. Neither a read nor a failed read
// releases it, so several parameters can be fetched one after another, in any order. Without such
// a call, or after a method that returned no output object, the result is WBEM_E_UNEXPECTED.
HRESULT CCWMIAccess::GetMethodOutputParameter(const char* szParameterName,
                                              VARIANT* pvParameterValue) {
  MethodTrace trace("GetMethodOutputParameter");
  trace.Enter("szParameterName: %s, pvParameterValue: 0x%08" PRIXPTR, Text(szParameterName),
              Address(pvParameterValue));
  if (!m_pOutParams) {
    trace.Internal("Output argument pointer invalid, but shouldnt be.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  WideName name(szParameterName);
  if (!name.ok() || pvParameterValue == nullptr) {
    trace.Internal("Invalid parameter name or value pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  HRESULT hr = m_pOutParams->Get(name.get(), 0, pvParameterValue, nullptr, nullptr);
  if (FAILED(hr))
    trace.Failure("Error calling Get (native)", hr);
  return trace.Leave(hr);
}

// Starts the method without waiting in ExecMethod, then waits on the call object: first for the
// status, then for the output object. The caller is still blocked until the result is there or a
// wait runs out. Since lTimeOut applies to each of the two waits, a value of 5000 can add up to
// 10000 milliseconds.
HRESULT CCWMIAccess::ExecuteMethodAsync(const char* szPath, const char* szMethodName,
                                        LONG lTimeOut) {
  MethodTrace trace("ExecuteMethodAsync");
  trace.Enter("szPath: %s, szMethodName: %s, lTimeOut: %d", Text(szPath), Text(szMethodName),
              static_cast<int>(lTimeOut));
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because IWbemServices pointer is invalid!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  // Failures from ExecMethod onwards leave through here, so that no half-finished call keeps its
  // inputs or outputs in the object.
  auto fail = [&](const char* text, HRESULT hr) {
    trace.Failure(text, hr);
    m_pInParams.Reset();
    m_pOutParams.Reset();
    return trace.Leave(hr);
  };
  ComBstr path, method;
  if (FAILED(cclib_wmi::MakeBstr(szPath, path)) ||
      FAILED(cclib_wmi::MakeBstr(szMethodName, method))) {
    trace.Internal("Invalid path or method name specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  m_pOutParams.Reset();
  ComPtr<IWbemCallResult> call;
  HRESULT hr = m_pWbemServices->ExecMethod(path, method, WBEM_FLAG_RETURN_IMMEDIATELY,
                                           m_pContext.Get(), m_pInParams.Get(), nullptr, &call);
  // A success code without a call object leaves nothing to wait on, so it is turned into
  // WBEM_E_FAILED; returning hr itself would report success.
  if (FAILED(hr) || !call)
    return fail("Throwing exception because ExecMethod (native) failed!",
                FAILED(hr) ? hr : WBEM_E_FAILED);
  LONG status = WBEM_E_FAILED;
  hr = call->GetCallStatus(lTimeOut, &status);
  if (FAILED(hr))
    return fail("Throwing exception because calling GetCallResult failed!", hr);
  // WBEM_S_TIMEDOUT is a success code that FAILED does not catch. It needs its own test and is
  // handed on as the error WBEM_E_TIMED_OUT, because status holds no final result yet. Nothing
  // here cancels the call, so the method may still be running.
  if (hr == WBEM_S_TIMEDOUT)
    return fail("Throwing exception because calling GetCallResult time out!", WBEM_E_TIMED_OUT);
  // hr tells whether the status could be fetched, status how the method call itself ended. Both
  // have to be good before the output object is asked for.
  if (FAILED(status))
    return fail("Throwing exception because calling method itself failed!", status);
  hr = call->GetResultObject(lTimeOut, &m_pOutParams);
  if (FAILED(hr) || hr == WBEM_S_TIMEDOUT) {
    return fail("Throwing exception because calling GetResultObject failed!",
                FAILED(hr) ? hr : WBEM_E_TIMED_OUT);
  }
  return trace.Leave(status);
}

// ---- Calls in one step.

HRESULT CCWMIAccess::ExecuteMethod(const char* szPath, const char* szMethodName,
                                   OutParameterMap* pmOutParams, int nArgCount,
                                   std::span<const MethodParameter> records) {
  // Chains the prepared calls: signature, one SetMethodInputParameter per record, ExecuteMethod,
  // then a copy of the output properties into the map. It uses the same m_pInParams and
  // m_pOutParams as those calls, so anything a caller had prepared before is lost.
  MethodTrace trace("ExecuteMethod");
  trace.Enter("szPath: %s, szMethodName: %s, pmOutParams: 0x%08" PRIXPTR ", nArgCount: %d",
              Text(szPath), Text(szMethodName), Address(pmOutParams), nArgCount);
  auto fail = [&](const char* text, HRESULT hr) {
    trace.Failure(text, hr);
    m_pInParams.Reset();
    m_pOutParams.Reset();
    return trace.Leave(hr);
  };
  // nArgCount may be smaller than the number of records but not larger: with three records, 2 sets
  // the first two and 4 is refused. The check keeps the index in the loop below within the span.
  if (szPath == nullptr || szMethodName == nullptr || nArgCount < 0 ||
      static_cast<std::size_t>(nArgCount) > records.size()) {
    return fail("Catched native exception. Have you specified the correct input argument type?",
                WBEM_E_INVALID_PARAMETER);
  }
  // The signature belongs to the class, but the call goes to the object. For "Class.ID=5" the
  // parameters come from "Class" and the method runs on "Class.ID=5".
  std::string className = ClassOfPath(szPath);
  HRESULT hr = GetMethodSignature(className.c_str(), szMethodName);
  if (FAILED(hr))
    return fail("Throwing exception because GetMethodSignature failed.", hr);
  for (int i = 0; i < nArgCount; ++i) {
    // The records are const while SetMethodInputParameter takes a pointer to a VARIANT that may be
    // changed, so a local variant is passed instead.
    ComVariant value(records[static_cast<std::size_t>(i)].vValue);
    hr = SetMethodInputParameter(records[static_cast<std::size_t>(i)].strName.c_str(), &value);
    if (FAILED(hr))
      return fail("Throwing exception because SetMethodInputParameter failed.", hr);
  }
  // Kept apart from hr, which the enumeration below overwrites. The caller gets the success code
  // of the method call, not that of the last enumeration step.
  HRESULT executed = ExecuteMethod(szPath, szMethodName);
  if (FAILED(executed))
    return fail("Throwing exception because overloaded ExecuteMethod failed.", executed);
  m_pInParams.Reset();
  // Without a map the outputs stay in m_pOutParams, where GetMethodOutputParameter can still read
  // them. With a map they are released once copied.
  if (pmOutParams == nullptr)
    return trace.Leave(executed);
  // The method has already run at this point. A caller that passes a map for a method without
  // output gets an error although the call itself succeeded.
  if (!m_pOutParams) {
    return fail("Throwing excpetion because output parameter not available, but requested!",
                WBEM_E_UNEXPECTED);
  }
  pmOutParams->clear();
  // System properties such as __CLASS are left out, so the map holds the parameters of the method
  // alone.
  hr = m_pOutParams->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
  if (FAILED(hr))
    return fail("Throwing exception because IWbemClassObject->BeginEnumeration (native) failed.",
                hr);
  for (;;) {
    ComBstr name;
    ComVariant value;
    hr = m_pOutParams->Next(0, &name, &value, nullptr, nullptr);
    // The end of the walk is a success code, so it must be told apart from a delivered property
    // before name and value are used.
    if (hr == WBEM_S_NO_MORE_DATA)
      break;
    if (FAILED(hr)) {
      // The walk is closed and the map emptied, so that the caller does not take the entries read
      // so far for the full set of outputs.
      m_pOutParams->EndEnumeration();
      pmOutParams->clear();
      return fail("Throwing exception because IWbemClassObject->Next (native) failed.", hr);
    }
    (*pmOutParams)[name.Utf8()] = std::move(value);
  }
  hr = m_pOutParams->EndEnumeration();
  if (FAILED(hr))
    return fail("Throwing exception because IWbemClassObject->EndEnumeration (native) failed.", hr);
  m_pOutParams.Reset();
  return trace.Leave(executed);
}

// ---- One-shot operations.

namespace {

// Makes the instance the path names (or the first instance of the class it names) current.
HRESULT PositionOn(CCWMIAccess& access, MethodTrace& trace, const char* szPath) {
  if (szPath == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  // A dot is taken as the sign that keys follow: "Class.ID=5" is fetched as one object, while a
  // plain "Class" goes through its instances.
  if (std::string_view(szPath).find('.') != std::string_view::npos) {
    HRESULT hr = access.GetObject(szPath);
    if (FAILED(hr))
      trace.Failure("Throwing exception because GetObject on an instance failed!", hr);
    return hr;
  }
  HRESULT hr = access.GetClassInstances(szPath);
  if (FAILED(hr))
    trace.Failure("Throwing exception because GetClassInstances failed!", hr);
  return hr;
}

// The context values are set first, and a failure there prevents the connection attempt. Failures
// are traced here under the caller's trace, but Leave is left to the caller.
HRESULT ConnectOneShot(CCWMIAccess& access, MethodTrace& trace, const char* szNamespace,
                       const ContextValueMap& mContextValues) {
  HRESULT hr = access.SetContext(mContextValues);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because SetContext failed!", hr);
    return hr;
  }
  hr = access.ConnectToNamespace(szNamespace, -1, nullptr);
  if (FAILED(hr))
    trace.Failure("Throwing exception because ConnectToNamespace failed!", hr);
  return hr;
}

// The one-shot property calls: `access` connected and placed on the object at the path, then
// `step` run on it, with `failure` traced when the step fails.
template <class Step>
HRESULT OnObjectAt(CCWMIAccess& access, MethodTrace& trace, const char* szNamespace,
                   const ContextValueMap& mContextValues, const char* szPath, const char* failure,
                   Step step) {
  HRESULT hr = ConnectOneShot(access, trace, szNamespace, mContextValues);
  if (SUCCEEDED(hr))
    hr = PositionOn(access, trace, szPath);
  // Both steps have traced their own failure, so it is handed back without the text meant for the
  // step itself.
  if (FAILED(hr))
    return hr;
  hr = step(access);
  if (FAILED(hr))
    trace.Failure(failure, hr);
  return hr;
}

}  // namespace

// Works on a local object that ends with the call, so neither the connection nor the prepared
// parameters outlive it. Outputs reach the caller through pmOutParams alone; when that is null,
// they are gone with the local object.
HRESULT CCWMIAccess::ExecuteMethod(const char* szNamespace, const ContextValueMap& mContextValues,
                                   const char* szPath, const char* szMethodName,
                                   OutParameterMap* pmOutParams, int nArgCount,
                                   std::span<const MethodParameter> records) {
  MethodTrace trace("ExecuteMethod");
  trace.Enter("szNamespace: %s, szPath: %s, szMethodName: %s, nArgCount: %d", Text(szNamespace),
              Text(szPath), Text(szMethodName), nArgCount);
  CCWMIAccess access;
  HRESULT hr = ConnectOneShot(access, trace, szNamespace, mContextValues);
  if (FAILED(hr))
    return trace.Leave(hr);
  hr = access.ExecuteMethod(szPath, szMethodName, pmOutParams, nArgCount, records);
  if (FAILED(hr))
    trace.Failure("Throwing exception because ExecuteMethod failed!", hr);
  return trace.Leave(hr);
}

// The name and the value pointer are checked by the inner GetProperty, so a null value pointer is
// reported only after connecting and finding the object have succeeded.
HRESULT CCWMIAccess::GetProperty(const char* szNamespace, const ContextValueMap& mContextValues,
                                 const char* szPath, const char* szPropertyName,
                                 VARIANT* pvPropertyValue) {
  MethodTrace trace("GetProperty");
  trace.Enter("szNamespace: %s, szPath: %s, szPropertyName: %s", Text(szNamespace), Text(szPath),
              Text(szPropertyName));
  CCWMIAccess access;
  return trace.Leave(OnObjectAt(
      access, trace, szNamespace, mContextValues, szPath,
      "Throwing exception because GetProperty failed!",
      [&](CCWMIAccess& object) { return object.GetProperty(szPropertyName, pvPropertyValue); }));
}

// Uses PutWMIInstanceProperty rather than SetProperty, because the changed object must be written
// back before the local access object goes away. SetProperty would change just the copy held in
// memory.
HRESULT CCWMIAccess::PutProperty(const char* szNamespace, const ContextValueMap& mContextValues,
                                 const char* szPath, const char* szPropertyName,
                                 VARIANT* pvPropertyValue) {
  MethodTrace trace("PutProperty");
  trace.Enter("szNamespace: %s, szPath: %s, szPropertyName: %s", Text(szNamespace), Text(szPath),
              Text(szPropertyName));
  CCWMIAccess access;
  return trace.Leave(OnObjectAt(
      access, trace, szNamespace, mContextValues, szPath,
      "Throwing exception because PutWMIInstanceProperty failed!", [&](CCWMIAccess& object) {
        return object.PutWMIInstanceProperty(szPropertyName, pvPropertyValue);
      }));
}
