// The WMI client of the whole system: one connection to one namespace, one instance enumerator,
// one current class object and the in and out objects of one method call, with a call context
// (the feature context) that goes with every call. Results are WBEM HRESULTs; nothing is thrown.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cclib/CCLibRevision.h"
#include "platform/com/ptr.h"
#include "platform/types.h"
#include "platform/wmi/wbemcli.h"

// One input parameter of a method call: its name and its value (a copy the record owns).
struct MethodParameter {
  MethodParameter() = default;
  MethodParameter(std::string name, const VARIANT& value)
      : strName(std::move(name)), vValue(value) {}

  std::string strName;
  platform::com::ComVariant vValue;
};

// Output parameters of a method call by name (WMI names compare without case). The map owns
// its values; clearing the map clears them.
using OutParameterMap = std::map<std::string, platform::com::ComVariant, platform::wmi::NameLess>;

// Named context values, set on the call context in the map's order.
using ContextValueMap = std::map<std::string, std::string>;

// The context value with which the suite runner starts the tools of a running suite (its value:
// the suite's name). The test manager's start cleans up the earlier runs only for a start without
// it, since the runner cleans up once when its suite begins.
inline constexpr const char* kSuiteRunContextValue = "TestSuite";

class CCWMIAccess {
  // The records of a method call given one by one.
  template <class... Records>
  using OnlyRecords = std::enable_if_t<(std::is_same_v<Records, MethodParameter> && ...), int>;

 public:
  // Unconnected, no context; enumerator time-out 2000 ms.
  explicit CCWMIAccess(CCLibRevision revision = CCLibRevision::kStandard);
  // As above, then SetContext with the feature context.
  CCWMIAccess(const char* szFeatureName, const char* szFeatureVersion, const char* szContextName,
              CCLibRevision revision = CCLibRevision::kStandard);
  // Shares the other object's pointers (operator=), keeps its revision.
  CCWMIAccess(const CCWMIAccess& other);
  virtual ~CCWMIAccess();

  // ---- Taking over and handing out pointers.

  // Takes over the caller's reference. WBEM_E_INVALID_PARAMETER for null.
  HRESULT AttachNamespace(IWbemServices* pWbemServices);
  HRESULT AttachInstanceObject(IWbemClassObject* pInstance);
  // Shares all seven pointers of `other` (a reference each), its result class, namespace name and
  // locale setting; the time-out and the query language stay.
  CCWMIAccess& operator=(const CCWMIAccess& other);
  // Adds a reference to the pointer given.
  CCWMIAccess& operator=(IWbemServices* pWbemServices);
  CCWMIAccess& operator=(IWbemClassObject* pInstance);
  // The held pointers, without a reference for the caller.
  operator IWbemServices*();
  operator IWbemClassObject*();
  // The current object with a reference for the caller; WBEM_E_NOT_AVAILABLE without one.
  HRESULT ReturnInstanceObject(IWbemClassObject** ppInstance);

  // ---- Connection.

  // lInProvider: -1 finds out whether the program is the WMI service or its provider host (then
  // the administrative locator, and a proxy blanket that cannot be set is no failure), 0 an
  // ordinary client, 1 inside WMI. A locale asks for amended qualifiers from then on.
  // WBEM_S_ALREADY_EXISTS when already connected to the namespace (names without case).
  HRESULT ConnectToNamespace(const char* szNamespace, LONG lInProvider = -1,
                             const char* szLocale = nullptr);
  // With explicit credentials, through the ordinary locator. The password is never traced.
  HRESULT ConnectToNamespace(const char* szNamespace, const char* szUser, const char* szPassword);
  bool AlreadyConnectedToNamespace(const char* szNamespace);
  // Services that are not reached through a proxy have no blanket; that is success.
  HRESULT SetProxyBlanket();

  // ---- Call context.

  // A new context with "FeatureName", "FeatureVersion", "ContextName". On a failure the object
  // goes on without a context.
  HRESULT SetContext(const char* szFeatureName, const char* szFeatureVersion,
                     const char* szContextName);
  HRESULT SetContext(const ContextValueMap& mContextValues);

  // ---- Enumeration and instances. A result of WBEM_E_NOT_AVAILABLE means no (more) objects;
  // WBEM_E_TIMED_OUT that the enumerator gave nothing within the time-out.

  HRESULT ExecuteQuery(const char* szWQLQuery);
  HRESULT GetClassInstances(const char* szClassname);
  HRESULT GetNextWMIInstanceInEnumerator();
  HRESULT ResetInstanceEnumerator();
  // Walks the instances of the source class and fills the member enumerator with the instances
  // of the result class associated with each; sources without associated instances are passed
  // over. WBEM_E_NOT_AVAILABLE after the last source.
  HRESULT GetAssociatedClassInstances(const char* szSourceClass, const char* szResultClass);
  HRESULT GetNextAssociatedClassInstances();
  // An instance by its path or a class by its name becomes the current object.
  HRESULT GetObject(const char* szInstancePath);
  HRESULT NewInstance(const char* szClassName);
  HRESULT PutInstance(LONG lFlags);
  // Time-out of every enumerator Next, in milliseconds.
  HRESULT SetTimeOut(LONG nTimeOut);

  // ---- Properties of the current object.

  // With bMappedValue the value is replaced by its display text (GetMappedProperty); that needs
  // a connect with a locale.
  HRESULT GetProperty(const char* szPropertyName, VARIANT* pvPropertyValue,
                      bool bMappedValue = false, LONG lMapOffset = 0);
  // The same with a BOOL flag, for callers that pass TRUE and FALSE (two integers read in this
  // order).
  HRESULT GetProperty(const char* szPropertyName, VARIANT* pvPropertyValue, BOOL bMappedValue,
                      LONG lMapOffset) {
    return GetProperty(szPropertyName, pvPropertyValue, bMappedValue != FALSE, lMapOffset);
  }
  // The order of the callers that give the offset first: (name, value, offset, mapped).
  HRESULT GetProperty(const char* szPropertyName, VARIANT* pvPropertyValue, LONG lMapOffset,
                      bool bMappedValue) {
    return GetProperty(szPropertyName, pvPropertyValue, bMappedValue, lMapOffset);
  }
  HRESULT SetProperty(const char* szPropertyName, VARIANT* pvPropertyValue);
  // Put, then PutInstance with flags 0.
  HRESULT PutWMIInstanceProperty(const char* szPropertyname, VARIANT* pvPropertyValue);
  // Re-reads the stored instance (it becomes the current object) and compares the property with
  // the value; WBEM_E_FAILED when they differ. Two null values are equal.
  HRESULT VerifyPutWMIInstanceProperty(const char* szPropertyname, VARIANT* pvPropertyValue);
  HRESULT BeginPropertyEnumeration();
  HRESULT EndPropertyEnumeration();
  // The next property's name into the caller's buffer of dwBufferSizePropName characters
  // (WBEM_E_OUT_OF_MEMORY when it does not fit) and its value; WBEM_E_NOT_AVAILABLE at the end.
  // Mapped, properties without a value map and system properties keep their raw value.
  HRESULT GetNextProperty(char* szPropertyName, VARIANT* pvPropertyValue,
                          DWORD dwBufferSizePropName, bool bMappedValue = false,
                          LONG lMapOffset = 0);
  // Replaces the integer value by the Values entry at the index of its ValueMap entry plus
  // lMapOffset. WBEM_E_VALUE_OUT_OF_RANGE for a value that is not listed or an index outside
  // Values. A value that is null stays null.
  HRESULT GetMappedProperty(const char* szPropertyName, VARIANT* pvValue, LONG lMapOffset);

  // ---- Qualifiers. szPropertyName null: of the class or object itself.

  // plFlavor, when given, receives the qualifier's flavor.
  HRESULT GetClassQualifier(const char* szClassName, const char* szQualifierName,
                            VARIANT* pvQualifierValue, const char* szPropertyName = nullptr,
                            LONG* plFlavor = nullptr);
  // Writes the qualifier and stores the class (update only).
  HRESULT PutClassQualifier(const char* szClassName, const char* szQualifierName,
                            VARIANT* pvQualifierValue, LONG lFlavor = 0,
                            const char* szPropertyName = nullptr);
  // Of the current object, which is not stored.
  HRESULT GetQualifier(const char* szQualifierName, VARIANT* pvQualifierValue,
                       const char* szPropertyName = nullptr);
  HRESULT SetQualifier(const char* szQualifierName, VARIANT* pvQualifierValue,
                       const char* szPropertyName = nullptr);

  // ---- Methods, prepared step by step.

  // A fresh input-parameter instance for the method (none when it takes no input).
  HRESULT GetMethodSignature(const char* szClassname, const char* szMethodName);
  // A failure voids the prepared call.
  HRESULT SetMethodInputParameter(const char* szParameterName, VARIANT* pvParameterValue);
  // On a class name (static method) or an instance path.
  HRESULT ExecuteMethod(const char* szPath, const char* szMethodName);
  HRESULT GetMethodOutputParameter(const char* szParameterName, VARIANT* pvParameterValue);
  // The prepared call, waiting at most lTimeOut ms for its status and again for its output.
  HRESULT ExecuteMethodAsync(const char* szPath, const char* szMethodName, LONG lTimeOut);

  // ---- Methods in one step: the first nArgCount records are the input parameters, in order;
  // pmOutParams (may be null) receives every output parameter.

  HRESULT ExecuteMethod(const char* szPath, const char* szMethodName, OutParameterMap* pmOutParams,
                        int nArgCount, std::span<const MethodParameter> records);
  template <class... Records, OnlyRecords<Records...> = 0>
  HRESULT ExecuteMethod(const char* szPath, const char* szMethodName, OutParameterMap* pmOutParams,
                        int nArgCount, const Records&... records) {
    std::vector<MethodParameter> list{records...};
    return ExecuteMethod(szPath, szMethodName, pmOutParams, nArgCount,
                         std::span<const MethodParameter>(list));
  }

  // ---- One-shot operations, each on a temporary object with the context values, connected to
  // szNamespace. A path without "." names a class: its first instance is used.

  static HRESULT ExecuteMethod(const char* szNamespace, const ContextValueMap& mContextValues,
                               const char* szPath, const char* szMethodName,
                               OutParameterMap* pmOutParams, int nArgCount,
                               std::span<const MethodParameter> records);
  template <class... Records, OnlyRecords<Records...> = 0>
  static HRESULT ExecuteMethod(const char* szNamespace, const ContextValueMap& mContextValues,
                               const char* szPath, const char* szMethodName,
                               OutParameterMap* pmOutParams, int nArgCount,
                               const Records&... records) {
    std::vector<MethodParameter> list{records...};
    return ExecuteMethod(szNamespace, mContextValues, szPath, szMethodName, pmOutParams, nArgCount,
                         std::span<const MethodParameter>(list));
  }
  static HRESULT GetProperty(const char* szNamespace, const ContextValueMap& mContextValues,
                             const char* szPath, const char* szPropertyName,
                             VARIANT* pvPropertyValue);
  static HRESULT PutProperty(const char* szNamespace, const ContextValueMap& mContextValues,
                             const char* szPath, const char* szPropertyName,
                             VARIANT* pvPropertyValue);

  // ---- For the code around it.

  const char* GetNamespace() const { return m_szNamespace.c_str(); }
  LONG GetTimeOut() const { return m_lTimeOut; }
  bool IsAmended() const { return mbAmended; }
  IWbemContext* GetContext() const { return m_pContext.Get(); }

 private:
  // The flags of every call that reads or writes class data.
  LONG AmendedFlag() const;
  // The query into the member enumerator for the current association source, with the sources
  // that have no associated instances passed over.
  HRESULT QueryAssociationsOfNextSource(const char* szFn);
  // Connect steps shared by both connect forms.
  HRESULT Connect(const char* szFn, const char* szNamespace, const CLSID& locatorClass,
                  const char* szUser, const char* szPassword, const char* szLocale,
                  bool bInProvider);
  void ReleaseAll();

  platform::com::ComPtr<IEnumWbemClassObject> m_pAssocSourceEnum;
  platform::com::ComPtr<IEnumWbemClassObject> m_pEnum;
  platform::com::ComPtr<IWbemClassObject> m_pInstance;
  platform::com::ComPtr<IWbemClassObject> m_pInParams;
  platform::com::ComPtr<IWbemClassObject> m_pOutParams;
  platform::com::ComPtr<IWbemServices> m_pWbemServices;
  platform::com::ComPtr<IWbemContext> m_pContext;
  std::string m_szNamespace;
  LONG m_lTimeOut = 2000;
  const char* m_szQueryLanguage = "WQL";
  bool mbAmended = false;
  std::optional<std::string> m_pszResultClass;
  CCLibRevision m_revision;
};
