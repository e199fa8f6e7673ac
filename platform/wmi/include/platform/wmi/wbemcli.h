// The COM-shaped WMI client: IWbemLocator, IWbemServices, IWbemClassObject,
// IEnumWbemClassObject, IWbemContext, IWbemQualifierSet, IWbemCallResult, IWbemObjectSink and
// the provider-side IWbemProviderInit, with their IIDs and the CLSIDs of the locators and the
// context object. The methods keep the slot order of the WMI API; the objects behind them are
// adapters over platform::wmi::Session (platform/wmi.h).
//
// CoCreateInstance reaches CLSID_WbemLocator, CLSID_WbemAdministrativeLocator and
// CLSID_WbemContext through HKCR once RegisterWmiClasses() has written them ("wmic /regserver"
// does for an installation; tests call it in their machine root).
#pragma once

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/com/safearray.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/types.h"
#include "platform/wmi/model.h"
#include "platform/wmi/status.h"

using CIMTYPE = LONG;

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
inline constexpr CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {CB8555CC-9128-11D1-AD9B-00C04FD8FDFF}
inline constexpr CLSID CLSID_WbemAdministrativeLocator = {
    0xCB8555CC, 0x9128, 0x11D1, {0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
// {674B6698-EE92-11D0-AD71-00C04FD8FDFF}
inline constexpr CLSID CLSID_WbemContext = {
    0x674B6698, 0xEE92, 0x11D0, {0xAD, 0x71, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
// {CF4CC405-E2C5-4DDD-B3CE-5E7582D8C9FA}
inline constexpr CLSID CLSID_WbemDefPath = {
    0xCF4CC405, 0xE2C5, 0x4DDD, {0xB3, 0xCE, 0x5E, 0x75, 0x82, 0xD8, 0xC9, 0xFA}};

// {DC12A687-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A681-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A680-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemQualifierSet = {
    0xDC12A680, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {9556DC99-828C-11CF-A37E-00AA003240C7}
inline constexpr IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
// {027947E1-D731-11CE-A357-000000000001}
inline constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// {44ACA674-E8FC-11D0-A07C-00C04FB68820}
inline constexpr IID IID_IWbemContext = {
    0x44ACA674, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
// {44ACA675-E8FC-11D0-A07C-00C04FB68820}
inline constexpr IID IID_IWbemCallResult = {
    0x44ACA675, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
// {7C857801-7381-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemObjectSink = {
    0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {1BE41572-91DD-11D1-AEB2-00C04FB68820}
inline constexpr IID IID_IWbemProviderInit = {
    0x1BE41572, 0x91DD, 0x11D1, {0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
// {1BE41571-91DD-11D1-AEB2-00C04FB68820}
inline constexpr IID IID_IWbemProviderInitSink = {
    0x1BE41571, 0x91DD, 0x11D1, {0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

// Equal to S_OK. In the WMI API CompareTo reports a difference with another success code, so
// SUCCEEDED() is true either way; the result has to be compared with this value.
inline constexpr HRESULT WBEM_S_SAME = 0;
inline constexpr LONG WBEM_FLAG_CONNECT_PROVIDERS = 0x100;
// Zero sets no bit: a test such as `flags & WBEM_FLAG_USE_CLASS_ONLY` is false whatever was
// passed, and a callee cannot tell this value from default flags.
inline constexpr LONG WBEM_FLAG_USE_CLASS_ONLY = 0;
inline constexpr LONG WBEM_FLAG_NO_FLAVORS = 0x1;  // GetObjectText
inline constexpr LONG WBEMSTATUS_INITIALIZED = 0;  // IWbemProviderInitSink::SetStatus
inline constexpr LONG WBEM_S_INITIALIZED = 0;

// Declared ahead because the interfaces refer to one another: IWbemClassObject hands out
// IWbemQualifierSet pointers before that type is defined, and IWbemCallResult and IWbemServices
// name each other, so no order of definitions would do without one of these lines.
struct IWbemQualifierSet;
struct IWbemServices;

// One interface for classes and instances alike. Binary callers reach a method by its position, so
// a method added, removed or moved here shifts the ones after it: Get is the second slot after
// those of IUnknown, and a new line above it would make old callers land on GetQualifierSet's
// successor. By COM's rules the caller releases the interfaces it receives, frees the BSTRs,
// clears the VARIANTs and destroys the SAFEARRAYs.
struct IWbemClassObject : IUnknown {
  virtual HRESULT GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
  // The VARIANT alone does not settle the CIM type: sint8, sint16 and char16 are all VT_I2, and a
  // uint64 comes as the same VT_BSTR as a string. A caller that needs the exact type takes it from
  // pType.
  virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                      LONG* plFlavor) = 0;
  // Changes the object in memory. The repository sees the new value once the object goes through
  // PutClass or PutInstance.
  virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  // Takes a property out of this object; stored classes and instances are removed with
  // IWbemServices::DeleteClass and DeleteInstance.
  virtual HRESULT Delete(LPCWSTR wszName) = 0;
  virtual HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                           SAFEARRAY** pNames) = 0;
  // The enumeration's position lives in the object, since Next takes no cursor. Two loops over one
  // object therefore disturb each other; a nested loop needs its own Clone.
  virtual HRESULT BeginEnumeration(LONG lEnumFlags) = 0;
  // The end is reported as WBEM_S_NO_MORE_DATA, a success code, so a loop that runs while
  // SUCCEEDED() holds would not stop there.
  virtual HRESULT Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                       LONG* plFlavor) = 0;
  virtual HRESULT EndEnumeration() = 0;
  virtual HRESULT GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT Clone(IWbemClassObject** ppCopy) = 0;
  virtual HRESULT GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
  // The new class, like the new instance of SpawnInstance, exists only in memory until it is
  // written with PutClass or PutInstance.
  virtual HRESULT SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
  virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
  virtual HRESULT CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
  virtual HRESULT GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
  // The answer is in the result code: WBEM_S_NO_ERROR for yes and WBEM_S_FALSE for no. Both are
  // successes, so SUCCEEDED() does not answer the question.
  virtual HRESULT InheritsFrom(LPCWSTR strAncestor) = 0;
  // The signatures are objects whose properties are the method's parameters. To call the method,
  // spawn an instance of the in-signature, fill it with Put and pass it to
  // IWbemServices::ExecMethod. A method without parameters in one direction has a null signature
  // for it.
  virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                            IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
                            IWbemClassObject* pOutSignature) = 0;
  virtual HRESULT DeleteMethod(LPCWSTR wszName) = 0;
  // Methods are walked with their own Begin, Next and End calls, apart from those for properties.
  virtual HRESULT BeginMethodEnumeration(LONG lEnumFlags) = 0;
  virtual HRESULT NextMethod(LONG lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                             IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT EndMethodEnumeration() = 0;
  virtual HRESULT GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};

// The same interface serves the qualifiers of a class or instance, of one property and of one
// method; which of them depends on whether it came from GetQualifierSet, GetPropertyQualifierSet
// or GetMethodQualifierSet.
struct IWbemQualifierSet : IUnknown {
  virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) = 0;
  // Unlike the property Put there is no CIMTYPE argument, so the VARIANT's own type has to say
  // what kind of value is meant.
  virtual HRESULT Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) = 0;
  virtual HRESULT Delete(LPCWSTR wszName) = 0;
  virtual HRESULT GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
  virtual HRESULT BeginEnumeration(LONG lFlags) = 0;
  virtual HRESULT Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) = 0;
  virtual HRESULT EndEnumeration() = 0;
};

// A bag of named values that a client fills with SetValue and passes as pCtx to IWbemServices
// calls, which carry it along to providers. As with class objects, the enumeration position
// belongs to the object.
struct IWbemContext : IUnknown {
  virtual HRESULT Clone(IWbemContext** ppNewCopy) = 0;
  virtual HRESULT GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
  virtual HRESULT BeginEnumeration(LONG lFlags) = 0;
  virtual HRESULT Next(LONG lFlags, BSTR* pstrName, VARIANT* pValue) = 0;
  virtual HRESULT EndEnumeration() = 0;
  virtual HRESULT SetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
  virtual HRESULT GetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
  virtual HRESULT DeleteValue(LPCWSTR wszName, LONG lFlags) = 0;
  virtual HRESULT DeleteAll() = 0;
};

// Implemented by the receiving side of the Async methods: results come in through Indicate,
// possibly over several calls, and SetStatus then reports how the operation ended.
struct IWbemObjectSink : IUnknown {
  // The array and its objects are lent for the length of the call. A sink that keeps an object
  // must AddRef it and copy the pointer out of the array.
  virtual HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
  // hResult is the outcome of the whole operation, which the return value of the Async method
  // cannot give because that method may return first. lFlags tells completion from a progress
  // report.
  virtual HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                            IWbemClassObject* pObjParam) = 0;
};

// A cursor over a result set. With 3 objects left and uCount 10, Next gives WBEM_S_FALSE and sets
// *puReturned to 3: those three are valid and must be released, so callers should handle
// *puReturned objects before acting on the result code.
struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Reset() = 0;
  // Up to uCount objects within lTimeout ms (WBEM_INFINITE: until they come): WBEM_S_NO_ERROR
  // with all of them, WBEM_S_FALSE with fewer at the end, WBEM_S_TIMEDOUT with fewer in time.
  virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                       ULONG* puReturned) = 0;
  virtual HRESULT NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
  // The copy has a position of its own, so advancing one enumerator does not advance the other.
  virtual HRESULT Clone(IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT Skip(LONG lTimeout, ULONG nCount) = 0;
};

// The handle of a call still in progress, obtained through the ppCallResult or ppResult argument
// of IWbemServices. Which getter applies depends on the call: an object for GetObject, a namespace
// for OpenNamespace.
struct IWbemCallResult : IUnknown {
  virtual HRESULT GetResultObject(LONG lTimeout, IWbemClassObject** ppResultObject) = 0;
  virtual HRESULT GetResultString(LONG lTimeout, BSTR* pstrResultString) = 0;
  virtual HRESULT GetResultServices(LONG lTimeout, IWbemServices** ppServices) = 0;
  // Two results in one: the return value tells whether the status could be had within lTimeout,
  // and *plStatus holds the status of the operation itself. A successful return with a failure in
  // *plStatus means that the operation failed.
  virtual HRESULT GetCallStatus(LONG lTimeout, LONG* plStatus) = 0;
};

// Operations on one namespace. From GetObject on the methods come in pairs: the plain one answers
// through an out pointer or an enumerator, its Async partner through the sink. `const BSTR` makes
// the pointer constant, not the characters, and a BSTR carries its length in front, so a plain
// wide literal is no substitute.
struct IWbemServices : IUnknown {
  virtual HRESULT OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                IWbemServices** ppWorkingNamespace, IWbemCallResult** ppResult) = 0;
  // The sink pointer identifies the call to cancel, so it must be the one given to the Async
  // method.
  virtual HRESULT CancelAsyncCall(IWbemObjectSink* pSink) = 0;
  virtual HRESULT QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
  virtual HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                            IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                 IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                           IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                              IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                  IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                       IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                              IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                 IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                      IWbemObjectSink* pResponseHandler) = 0;
  // Despite its name, strFilter is the name of the class whose instances are wanted, not a
  // condition; conditions go through ExecQuery.
  virtual HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                     IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                          IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                            IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                 IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
  // Events have no natural end, so Next with WBEM_INFINITE on this enumerator can block for as
  // long as nothing happens. A finite timeout lets the caller regain control.
  virtual HRESULT ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                        LONG lFlags, IWbemContext* pCtx,
                                        IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                             LONG lFlags, IWbemContext* pCtx,
                                             IWbemObjectSink* pResponseHandler) = 0;
  // The path names an instance, or the class itself for a static method. Values come back as
  // properties of the *ppOutParams object, the method's own return value among them as
  // ReturnValue; the HRESULT only says whether the call was carried out.
  virtual HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                             IWbemContext* pCtx, IWbemClassObject* pInParams,
                             IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                  IWbemContext* pCtx, IWbemClassObject* pInParams,
                                  IWbemObjectSink* pResponseHandler) = 0;
};

// The way in: create a locator, call ConnectServer for a namespace, then work through the
// IWbemServices it gives.
struct IWbemLocator : IUnknown {
  // strNetworkResource: "root\QEVV1", "\\.\root\QEVV1" or "//./root/QEVV1" (this machine only).
  // User, password and authority are accepted and not used: wmid identifies local callers by
  // their credentials on the socket. The password is never stored or logged.
  virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                const BSTR strAuthority, IWbemContext* pCtx,
                                IWbemServices** ppNamespace) = 0;
};

struct IWbemProviderInitSink : IUnknown {
  virtual HRESULT SetStatus(LONG lStatus, LONG lFlags) = 0;
};

// Implemented by a provider and called by its host before the provider is used. The provider
// reports readiness through pInitSink->SetStatus, and must AddRef pNamespace if it keeps it for
// later calls.
struct IWbemProviderInit : IUnknown {
  virtual HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                             IWbemServices* pNamespace, IWbemContext* pCtx,
                             IWbemProviderInitSink* pInitSink) = 0;
};

// One line for each interface defined above. A wrong pair would let code that finds the IID by
// type ask for one interface and call it through the slots of another.
WENDREL_COM_IID(IWbemLocator, IID_IWbemLocator)
WENDREL_COM_IID(IWbemClassObject, IID_IWbemClassObject)
WENDREL_COM_IID(IWbemQualifierSet, IID_IWbemQualifierSet)
WENDREL_COM_IID(IWbemServices, IID_IWbemServices)
WENDREL_COM_IID(IEnumWbemClassObject, IID_IEnumWbemClassObject)
WENDREL_COM_IID(IWbemContext, IID_IWbemContext)
WENDREL_COM_IID(IWbemCallResult, IID_IWbemCallResult)
WENDREL_COM_IID(IWbemObjectSink, IID_IWbemObjectSink)
WENDREL_COM_IID(IWbemProviderInit, IID_IWbemProviderInit)
WENDREL_COM_IID(IWbemProviderInitSink, IID_IWbemProviderInitSink)

namespace platform::wmi {

// Writes the CLSIDs above into HKCR (in-process server: this library). S_OK or the
// registration's failure.
HRESULT RegisterWmiClasses();

// The object model behind an IWbemClassObject made by this library (a class, or an instance
// with its class); false for foreign objects.
bool ObjectModelOf(IWbemClassObject* object, ClassDef* classDef, Instance* instance,
                   bool* isInstance);
// An IWbemClassObject over a model object (instance null for a class).
HRESULT MakeClassObject(std::shared_ptr<const ClassDef> classDef,
                        std::shared_ptr<const Instance> instance, const std::string& nameSpace,
                        IWbemClassObject** out);

// VARIANT <-> Value as WMI maps CIM types: sint8, sint16 and char16 as VT_I2, uint8 as VT_UI1,
// uint16, sint32 and uint32 as VT_I4, 64-bit integers, strings, datetimes and references as
// VT_BSTR, real32 as VT_R4, real64 as VT_R8, booleans as VT_BOOL, objects as VT_UNKNOWN,
// arrays as VT_ARRAY of those, no value as VT_NULL.
HRESULT ValueToVariant(const Value& value, CimType type, VARIANT* out);
// Takes no CimType, so the result reflects only what the VARIANT shows: a VT_BSTR may stand for a
// string, a datetime or a 64-bit integer, and a uint32 of 4294967295 fits VT_I4 only as the bits
// of -1. A caller that knows the property's type has to settle such cases.
HRESULT VariantToValue(const VARIANT* in, Value* out);

}  // namespace platform::wmi
