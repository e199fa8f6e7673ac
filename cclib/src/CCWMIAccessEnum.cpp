// CCWMIAccess: queries, class enumeration, the association walk and the instance operations.
#include <cctype>
#include <cstdio>
#include <new>
#include <string>

#include "CCWMIAccessSupport.h"
#include "cclib/CCWMIAccess.h"

using cclib_wmi::MethodTrace;
using cclib_wmi::Text;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// A class name as WQL takes it: a letter or underscore, then letters, digits and underscores.
// Anything else would change the query it is put into.
bool IsClassName(const char* name) {
  // The cast is needed because isalpha and isalnum are undefined for negative values, which a
  // plain char can hold for bytes above 0x7F. An empty name fails here, since its first character
  // is the terminator.
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(*name)) || *name == '_'))
    return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // "Win32_Service" passes, while "My-Class" fails at the hyphen. Spaces, quotes and braces fail
    // in the same way.
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_'))
      return false;
  }
  return true;
}

}  // namespace

// Runs the query and already loads its first result into m_pInstance. A caller handles that
// instance first and then calls GetNextWMIInstanceInEnumerator for the others.
// WBEM_E_NOT_AVAILABLE means that the query worked but found nothing.
HRESULT CCWMIAccess::ExecuteQuery(const char* szWQLQuery) {
  MethodTrace trace("ExecuteQuery");
  trace.Enter("szWQLQuery: %s", Text(szWQLQuery));
  if (!m_pWbemServices) {
    trace.Internal("Namespace pointer invalid, but shouldnt be.");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr language, query;
  // Both strings are made before anything is released, so a null query fails and leaves the
  // running enumeration intact.
  HRESULT hr = cclib_wmi::MakeBstr(m_szQueryLanguage, language);
  if (SUCCEEDED(hr))
    hr = cclib_wmi::MakeBstr(szWQLQuery, query);
  if (FAILED(hr)) {
    trace.Internal("Invalid query specified");
    return trace.Leave(hr);
  }
  m_pEnum.Reset();
  if (mbAmended)
    gg_trace.Trace(5, trace.function(), "Internal", "mbAmended has been set.", "");
  // The flags don't include forward-only, and so ResetInstanceEnumerator can go back to the start
  // of the result.
  hr = m_pWbemServices->ExecQuery(language, query, AmendedFlag(), m_pContext.Get(), &m_pEnum);
  if (FAILED(hr)) {
    gg_trace.Trace(1, trace.function(), "Exception", "IWbemServices::ExecQuery() failed.",
                   "Line: %u, hRet: 0x%08X, GetLastError: 0x%08X", static_cast<unsigned>(__LINE__),
                   static_cast<unsigned>(hr), static_cast<unsigned>(GetLastError()));
    return trace.Leave(hr);
  }
  hr = GetNextWMIInstanceInEnumerator();
  // An empty result is returned but not traced as an error. QueryAssociationsOfNextSource meets it
  // regularly, for sources that have no associated instances.
  if (FAILED(hr) && hr != WBEM_E_NOT_AVAILABLE) {
    gg_trace.Trace(1, trace.function(), "Exception", "GetNextWMIInstanceInEnumerator() failed.",
                   "Line: %u, hRet: 0x%08X, GetLastError: 0x%08X", static_cast<unsigned>(__LINE__),
                   static_cast<unsigned>(hr), static_cast<unsigned>(GetLastError()));
  }
  return trace.Leave(hr);
}

// Like ExecuteQuery, leaves the first instance in m_pInstance and the rest in m_pEnum, replacing
// any enumeration in progress.
HRESULT CCWMIAccess::GetClassInstances(const char* szClassname) {
  MethodTrace trace("GetClassInstances");
  trace.Enter("szClassname: %s", Text(szClassname));
  if (!m_pWbemServices) {
    trace.Internal("Namespace pointer invalid, but shouldnt be.");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr className;
  HRESULT hr = cclib_wmi::MakeBstr(szClassname, className);
  if (FAILED(hr)) {
    trace.Internal("Invalid class name specified");
    return trace.Leave(hr);
  }
  m_pEnum.Reset();
  // Without the shallow flag the enumeration also brings the instances of derived classes.
  hr = m_pWbemServices->CreateInstanceEnum(className, AmendedFlag(), m_pContext.Get(), &m_pEnum);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because CreateInstanceEnum (native) failed", hr);
    return trace.Leave(hr);
  }
  return trace.Leave(GetNextWMIInstanceInEnumerator());
}

// Moves m_pEnum on by one and makes the result the current instance. The enumerating methods all
// end here, so they share its codes: WBEM_E_NOT_AVAILABLE at the end, WBEM_E_TIMED_OUT when no
// answer came in time, and WBEM_E_UNEXPECTED when no enumeration was started.
HRESULT CCWMIAccess::GetNextWMIInstanceInEnumerator() {
  MethodTrace trace("GetNextWMIInstanceInEnumerator");
  trace.Enter("");
  if (!m_pEnum) {
    trace.Internal("Enumeration pointer member invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  // The previous instance goes even if no further one follows. At the end of a loop m_pInstance is
  // therefore empty and doesn't still hold the last result.
  m_pInstance.Reset();
  ULONG returned = 0;
  HRESULT hr = m_pEnum->Next(m_lTimeOut, 1, &m_pInstance, &returned);
  if (FAILED(hr)) {
    trace.Failure("Error calling Next (native)", hr);
    m_pInstance.Reset();
    return trace.Leave(hr);
  }
  // Next reports both the end and a time-out with success codes, which FAILED lets through. Only
  // the count shows that no instance came, and the two cases are turned into failure codes here.
  if (returned == 0) {
    m_pInstance.Reset();
    // A provider that has not answered yet has not ended the enumeration.
    if (hr == WBEM_S_TIMEDOUT) {
      trace.Failure("Throwing exception because Next (native) timed out", WBEM_E_TIMED_OUT);
      return trace.Leave(WBEM_E_TIMED_OUT);
    }
    trace.Note("No data available or end of enumeration reached.");
    return trace.Leave(WBEM_E_NOT_AVAILABLE);
  }
  return trace.Leave(hr);
}

// Goes back to the start and at once loads the first instance, so the caller must not step again
// before using it. An enumeration without results gives WBEM_E_NOT_AVAILABLE here too.
HRESULT CCWMIAccess::ResetInstanceEnumerator() {
  MethodTrace trace("ResetInstanceEnumerator");
  trace.Enter("");
  if (!m_pEnum) {
    trace.Internal("enumerator pointer member invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  HRESULT hr = m_pEnum->Reset();
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because Reset (native) failed", hr);
    return trace.Leave(hr);
  }
  return trace.Leave(GetNextWMIInstanceInEnumerator());
}

// Starts a walk on two levels: m_pAssocSourceEnum runs over the source instances, m_pEnum over the
// instances associated with the current source. On success the first associated instance is
// loaded. Step with GetNextWMIInstanceInEnumerator until WBEM_E_NOT_AVAILABLE, then call
// GetNextAssociatedClassInstances for the next source.
HRESULT CCWMIAccess::GetAssociatedClassInstances(const char* szSourceClass,
                                                 const char* szResultClass) {
  MethodTrace trace("GetAssociatedClassInstances");
  trace.Enter("szSourceClass: %s, szResultClass: %s", Text(szSourceClass), Text(szResultClass));
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because IWbemServices pointer invalid!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr sourceClass;
  // The result class becomes part of a query text and so must be a plain name. The source class is
  // an argument of its own, for which a valid string is enough.
  if (!IsClassName(szResultClass) || FAILED(cclib_wmi::MakeBstr(szSourceClass, sourceClass))) {
    trace.Internal("Invalid source or result class specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  // The name is kept in a member because each later step builds its query from it. The copy can
  // throw, and the method reports failures as an HRESULT.
  try {
    m_pszResultClass = szResultClass;
  } catch (const std::bad_alloc&) {
    trace.Failure("Throwing exception because memory allocation failed!", WBEM_E_OUT_OF_MEMORY);
    return trace.Leave(WBEM_E_OUT_OF_MEMORY);
  }
  m_pAssocSourceEnum.Reset();
  HRESULT hr = m_pWbemServices->CreateInstanceEnum(sourceClass, AmendedFlag(), m_pContext.Get(),
                                                   &m_pAssocSourceEnum);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because CreateInstanceEnum (native) failed!", hr);
    m_pAssocSourceEnum.Reset();
    return trace.Leave(hr);
  }
  hr = QueryAssociationsOfNextSource(trace.function());
  // Also true when no source has an associated instance. The walk is then closed, and
  // GetNextAssociatedClassInstances returns WBEM_E_UNEXPECTED until a new one is started.
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetNextAssociatedClassInstances failed!", hr);
    m_pAssocSourceEnum.Reset();
  }
  return trace.Leave(hr);
}

// Goes on to the next source that has associated instances and loads the first of them. Unlike the
// starting method, it keeps the source enumeration after a failure, so a further call asks for the
// next source again.
HRESULT CCWMIAccess::GetNextAssociatedClassInstances() {
  MethodTrace trace("GetNextAssociatedClassInstances");
  trace.Enter("");
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because IWbemServices pointer invalid!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  if (!m_pAssocSourceEnum || !m_pszResultClass) {
    trace.Internal("Throwing exception because internal member invalid!");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  return trace.Leave(QueryAssociationsOfNextSource(trace.function()));
}

// Each round takes one source, reads its path and runs one query for it. The loop repeats only for
// sources without associated instances; success, the end of the sources and errors all return.
// Callers must have checked the services, the source enumeration and the result class.
HRESULT CCWMIAccess::QueryAssociationsOfNextSource(const char* szFn) {
  for (;;) {
    ComPtr<IWbemClassObject> source;
    ULONG returned = 0;
    HRESULT hr = m_pAssocSourceEnum->Next(m_lTimeOut, 1, &source, &returned);
    if (FAILED(hr) || returned == 0) {
      if (SUCCEEDED(hr))
        hr = hr == WBEM_S_TIMEDOUT ? WBEM_E_TIMED_OUT : WBEM_E_NOT_AVAILABLE;
      // The end of the sources is the normal finish and is traced at level 6; a time-out or a real
      // error is traced at level 1.
      gg_trace.Trace(hr == WBEM_E_NOT_AVAILABLE ? 6 : 1, szFn, "Exception",
                     "Throwing exception because Next (native) on the source instance failed!",
                     "hr 0x%X", static_cast<unsigned>(hr));
      return hr;
    }
    ComVariant relPath;
    hr = source->Get(L"__RELPATH", 0, &relPath, nullptr, nullptr);
    if (FAILED(hr)) {
      gg_trace.Trace(1, szFn, "Exception", "Throwing exception because Get (native) failed!",
                     "hr 0x%X", static_cast<unsigned>(hr));
      return hr;
    }
    // An instance without a path yields a variant of another type, and bstrVal would then read a
    // member of the union that was never set.
    if (relPath.vt != VT_BSTR) {
      gg_trace.Trace(1, szFn, "Exception",
                     "Throwing exception because the source instance has no path!", "hr 0x%X",
                     static_cast<unsigned>(WBEM_E_INVALID_OBJECT_PATH));
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    std::string path, query;
    static constexpr const char kFormat[] = "ASSOCIATORS OF {%s} WHERE ResultClass = %s";
    try {
      path = cclib_wmi::Narrow(relPath.bstrVal);
      // The format counts 43 with its terminator, including four characters for the two %s that
      // disappear. A path of 10 and a class of 5 give 10 + 5 + 43 + 1 = 59 bytes, where the query
      // needs 53 and a terminator.
      query.assign(path.size() + m_pszResultClass->size() + sizeof kFormat + 1, '\0');
    } catch (const std::bad_alloc&) {
      gg_trace.Trace(1, szFn, "Exception", "Throwing exception because memory allocation failed!",
                     "hr 0x%X", static_cast<unsigned>(WBEM_E_OUT_OF_MEMORY));
      return WBEM_E_OUT_OF_MEMORY;
    }
    int written =
        std::snprintf(query.data(), query.size(), kFormat, path.c_str(), m_pszResultClass->c_str());
    // snprintf returns the length it would have needed, so a value that reaches the buffer size
    // means a cut text. Such a query must not run, as it could ask for something else.
    if (written < 0 || static_cast<std::size_t>(written) >= query.size()) {
      gg_trace.Trace(1, szFn, "Exception", "Throwing exception because the query cannot be made!",
                     "hr 0x%X", static_cast<unsigned>(WBEM_E_UNEXPECTED));
      return WBEM_E_UNEXPECTED;
    }
    query.resize(static_cast<std::size_t>(written));
    // Replaces m_pEnum and m_pInstance. That is why the source enumeration has a member of its own
    // and the source instance is a local.
    hr = ExecuteQuery(query.c_str());
    if (hr == WBEM_E_NOT_AVAILABLE) {
      // A source without associated instances does not end the walk.
      gg_trace.Trace(6, szFn, "Internal", "Source instance without associated instances.", "%s",
                     path.c_str());
      continue;
    }
    if (FAILED(hr)) {
      gg_trace.Trace(1, szFn, "Exception",
                     "Throwing exception because ExecuteQuery with assocation failed!", "hr 0x%X",
                     static_cast<unsigned>(hr));
    }
    return hr;
  }
}

// Loads one instance by its path and makes it the current one. m_pEnum isn't touched, so a running
// enumeration can go on afterwards.
HRESULT CCWMIAccess::GetObject(const char* szInstancePath) {
  MethodTrace trace("GetObjectA");
  trace.Enter("szInstancePath: %s", Text(szInstancePath));
  if (!m_pWbemServices) {
    trace.Internal("Namespace pointer member invalid.");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr path;
  HRESULT hr = cclib_wmi::MakeBstr(szInstancePath, path);
  if (FAILED(hr)) {
    trace.Internal("Invalid instance path specified");
    return trace.Leave(hr);
  }
  // Released only after the path has proved usable. From here on a failure leaves no current
  // instance.
  m_pInstance.Reset();
  hr = m_pWbemServices->GetObject(path, AmendedFlag(), m_pContext.Get(), &m_pInstance, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetObject (native) failed", hr);
    m_pInstance.Reset();
  }
  return trace.Leave(hr);
}

// Makes an empty instance in two steps: it fetches the class definition and spawns from it. The
// result exists only in memory until PutInstance writes it.
HRESULT CCWMIAccess::NewInstance(const char* szClassName) {
  MethodTrace trace("NewInstance");
  trace.Enter("szClassName: %s", Text(szClassName));
  if (!m_pWbemServices) {
    trace.Internal("Namespace pointer member invalid.");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  ComBstr className;
  HRESULT hr = cclib_wmi::MakeBstr(szClassName, className);
  if (FAILED(hr)) {
    trace.Internal("Invalid class name specified");
    return trace.Leave(hr);
  }
  m_pInstance.Reset();
  ComPtr<IWbemClassObject> classObject;
  // A bare class name used as a path yields the class itself, not one of its instances. It is held
  // in a local, because m_pInstance is meant for the spawned object.
  hr =
      m_pWbemServices->GetObject(className, AmendedFlag(), m_pContext.Get(), &classObject, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetObject (native) failed", hr);
    return trace.Leave(hr);
  }
  hr = classObject->SpawnInstance(0, &m_pInstance);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because SpawnInstance (native) failed", hr);
    m_pInstance.Reset();
  }
  return trace.Leave(hr);
}

// Writes the current instance back, whether it came from NewInstance, GetObject, an enumeration or
// the caller. It stays in place after a failure, so the caller can correct it and try again.
HRESULT CCWMIAccess::PutInstance(LONG lFlags) {
  MethodTrace trace("PutInstance");
  trace.Enter("lFlags: %d", static_cast<int>(lFlags));
  if (!m_pInstance || !m_pWbemServices) {
    trace.Internal("class instance pointer member or namespace pointer member invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  // The caller's flags, such as create only or update only, are kept, and the amended flag is
  // added when mbAmended is set.
  HRESULT hr = m_pWbemServices->PutInstance(m_pInstance.Get(), lFlags | AmendedFlag(),
                                            m_pContext.Get(), nullptr);
  if (FAILED(hr))
    trace.Failure("Error calling PutInstance (native)", hr);
  return trace.Leave(hr);
}

// Sets how many milliseconds a single step may wait. The value is read at each Next, for the
// source walk as well, so it also takes effect on an enumeration already running.
HRESULT CCWMIAccess::SetTimeOut(LONG nTimeOut) {
  MethodTrace trace("SetTimeOut", TRACE_LEVEL_INFO);
  trace.Enter("nTimeOut: %d", static_cast<int>(nTimeOut));
  // WBEM_INFINITE is -1 and waits without limit, 0 returns at once, and -2 or less is refused with
  // the old value kept.
  if (nTimeOut < WBEM_INFINITE) {
    trace.Internal("Invalid time-out specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  m_lTimeOut = nTimeOut;
  return trace.Leave(S_OK);
}
