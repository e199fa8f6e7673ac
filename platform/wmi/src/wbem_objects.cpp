// The COM objects of the WMI client: class objects and their qualifier sets, call contexts,
// enumerators, call results, services and the locators, with the module's class factories.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "mof_text.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "wbem_path.h"

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Entry;
using platform::com::InterfaceMap;

namespace platform::wmi {
namespace {

// Lets this library find the model behind its own IWbemClassObject.
// {6A1E3D52-4C0B-4F7E-9B21-57D0C1A8E4F3}
constexpr IID IID_IWendrelClassObject = {
    0x6A1E3D52, 0x4C0B, 0x4F7E, {0x9B, 0x21, 0x57, 0xD0, 0xC1, 0xA8, 0xE4, 0xF3}};

// An interface-map row that answers a private IID with the object itself.
template <const IID& kIid, class Interface>
struct SelfEntry {
  // Match stores the object as an Interface pointer and takes no reference itself. ContextValues,
  // ObjectModelOf and DeclarationOf read that pointer back as a Context or a ClassObject, which
  // works because IWbemContext and IWbemClassObject are the sole direct bases of those classes;
  // another base placed in front would shift the address.
  template <class Object>
  static bool Match(Object* object, REFIID riid, void** out) {
    if (!IsEqualGUID(riid, kIid))
      return false;
    *out = static_cast<Interface*>(object);
    return true;
  }
  template <class Object>
  static IUnknown* Identity(Object* object) {
    return static_cast<Interface*>(object);
  }
};

// Tests the prefix alone, so "__CLASS" and even a bare "__" count as system names while "_x" does
// not. Put and Delete on a class object use this to turn writes away before any property lookup.
bool IsSystemName(std::string_view name) {
  return name.size() >= 2 && name.substr(0, 2) == "__";
}

std::string Utf8(LPCWSTR text) {
  return text ? platform::WideToUtf8(text) : std::string();
}
std::string Utf8(BSTR text) {
  return platform::com::Utf8FromBstr(text);
}

// The new string belongs to the caller, who frees it with SysFreeString. When the allocation
// fails, *out is left null and the caller gets the out-of-memory code.
HRESULT PutBstr(std::string_view text, BSTR* out) {
  *out = platform::com::BstrFromUtf8(text);
  return *out ? S_OK : WBEM_E_OUT_OF_MEMORY;
}

// Builds a zero-based BSTR array that the caller destroys. An empty list gives an array with no
// elements rather than a null pointer, and *out is written only once the array is complete.
HRESULT NamesArray(const std::vector<std::string>& names, SAFEARRAY** out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
  if (array == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
    BSTR b = platform::com::BstrFromUtf8(names[i]);
    HRESULT hr = SafeArrayPutElement(array, &i, b);
    // SafeArrayPutElement stores its own copy of a BSTR, so the local one has to be freed on
    // success and on failure alike.
    SysFreeString(b);
    if (FAILED(hr)) {
      // Destroying the array also frees the strings already put into it.
      SafeArrayDestroy(array);
      return hr;
    }
  }
  *out = array;
  return S_OK;
}

// Call contexts travel as name/value pairs.
// {8B2D4E61-7A3C-4D5E-A1F2-3C4B5D6E7F80}
constexpr IID IID_IWendrelContext = {
    0x8B2D4E61, 0x7A3C, 0x4D5E, {0xA1, 0xF2, 0x3C, 0x4B, 0x5D, 0x6E, 0x7F, 0x80}};

// A named list of variants with one built-in cursor. Each method locks mutex_, so a context can be
// filled on one thread and read on another; the cursor is shared by all users of the object, so
// two interleaved enumerations would advance each other.
class Context : public IWbemContext {
 public:
  using Interfaces =
      InterfaceMap<Entry<IWbemContext>, SelfEntry<IID_IWendrelContext, IWbemContext>>;

  // The copy starts with the same values but with no enumeration open. Only the source is locked,
  // because no other thread can know the copy before it is handed out.
  HRESULT Clone(IWbemContext** ppNewCopy) override {
    if (ppNewCopy == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComObject<Context>* copy = nullptr;
    HRESULT hr = ComObject<Context>::CreateObject(&copy);
    if (FAILED(hr))
      return hr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      copy->values_ = values_;
    }
    *ppNewCopy = copy;
    return S_OK;
  }
  HRESULT GetNames(LONG, SAFEARRAY** pNames) override {
    if (pNames == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [name, value] : values_)
      names.push_back(name);
    return NamesArray(names, pNames);
  }
  HRESULT BeginEnumeration(LONG) override {
    std::lock_guard<std::mutex> guard(mutex_);
    position_ = 0;
    enumerating_ = true;
    return S_OK;
  }
  // Needs BeginEnumeration first and returns WBEM_E_UNEXPECTED without it. Either out-pointer may
  // be null when the caller wants just the other half of the pair; the string and the variant that
  // are filled belong to the caller.
  HRESULT Next(LONG, BSTR* pstrName, VARIANT* pValue) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!enumerating_)
      return WBEM_E_UNEXPECTED;
    if (position_ >= values_.size())
      return WBEM_S_NO_MORE_DATA;
    // The cursor moves before anything is copied, so an entry whose copy fails is passed over by
    // the next call rather than tried again.
    const auto& [name, value] = values_[position_++];
    if (pstrName != nullptr && FAILED(PutBstr(name, pstrName)))
      return WBEM_E_OUT_OF_MEMORY;
    if (pValue != nullptr)
      return VariantCopy(pValue, &value);
    return S_OK;
  }
  HRESULT EndEnumeration() override {
    std::lock_guard<std::mutex> guard(mutex_);
    enumerating_ = false;
    return S_OK;
  }
  // Replaces the value of an existing name or appends a new pair, so a name occurs once in the
  // list. The variant itself is stored, and GetValue gives back the same variant type that was put
  // in.
  HRESULT SetValue(LPCWSTR wszName, LONG, VARIANT* pValue) override {
    if (wszName == nullptr || *wszName == 0 || pValue == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    Value check;
    // The converted value is thrown away; the conversion only proves that Values will later be
    // able to turn this variant into a model value for the session.
    if (FAILED(VariantToValue(pValue, &check)))
      return WBEM_E_TYPE_MISMATCH;
    std::string name = Utf8(wszName);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [n, v] : values_) {
      if (NameEquals(n, name))
        return VariantCopy(&v, pValue);
    }
    // An empty variant is appended first and then filled in place, because VariantCopy needs an
    // initialised destination that it can clear.
    values_.emplace_back(name, platform::com::ComVariant());
    return VariantCopy(&values_.back().second, pValue);
  }
  HRESULT GetValue(LPCWSTR wszName, LONG, VARIANT* pValue) override {
    if (wszName == nullptr || pValue == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [n, v] : values_) {
      if (NameEquals(n, name))
        return VariantCopy(pValue, &v);
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT DeleteValue(LPCWSTR wszName, LONG) override {
    if (wszName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&](const auto& p) { return NameEquals(p.first, name); });
    if (it == values_.end())
      return WBEM_E_NOT_FOUND;
    values_.erase(it);
    return S_OK;
  }
  HRESULT DeleteAll() override {
    std::lock_guard<std::mutex> guard(mutex_);
    values_.clear();
    return S_OK;
  }

  // Takes a snapshot in model form for Session. Entries that do not convert are left out, and the
  // result shares no list with the context, so later SetValue calls do not reach a call already
  // under way.
  CallContext Values() {
    CallContext out;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [name, v] : values_) {
      Value value;
      if (SUCCEEDED(VariantToValue(&v, &value)))
        out.emplace_back(name, std::move(value));
    }
    return out;
  }

 private:
  // Guards the list and the cursor below. Names are converted to UTF-8 before it is taken, which
  // keeps the locked part short.
  std::mutex mutex_;
  std::vector<std::pair<std::string, platform::com::ComVariant>> values_;
  std::size_t position_ = 0;
  bool enumerating_ = false;
};

// A null context yields an empty list. The private IID tells this library's own Context, which is
// read in one locked step, from any other implementation, which has to be enumerated.
CallContext ContextValues(IWbemContext* ctx) {
  if (ctx == nullptr)
    return {};
  Context* mine = nullptr;
  if (SUCCEEDED(ctx->QueryInterface(IID_IWendrelContext, reinterpret_cast<void**>(&mine)))) {
    CallContext out = mine->Values();
    // Gives back the reference that the successful QueryInterface handed out; the values were
    // copied out before this, so the context may go away here.
    static_cast<IWbemContext*>(mine)->Release();
    return out;
  }
  // A context of another implementation: read it through the interface.
  CallContext out;
  if (FAILED(ctx->BeginEnumeration(0)))
    return out;
  for (;;) {
    BSTR name = nullptr;
    VARIANT v;
    VariantInit(&v);
    // Anything other than S_OK ends the loop, whether it is the end of the data or a failure. What
    // was read up to then is still returned.
    if (ctx->Next(0, &name, &v) != S_OK)
      break;
    Value value;
    if (SUCCEEDED(VariantToValue(&v, &value)))
      out.emplace_back(Utf8(name), std::move(value));
    // The name and the variant are owned by this loop and are freed on each turn, including turns
    // where the value did not convert and was skipped.
    SysFreeString(name);
    VariantClear(&v);
  }
  ctx->EndEnumeration();
  return out;
}

class ClassObject;

// The qualifiers of a class object, of one of its properties or of one of its methods; writes
// go to the object they belong to.
class QualifierSet : public IWbemQualifierSet {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemQualifierSet>>;
  enum class Target { kObject, kProperty, kMethod };

  // Has to run before any other method, since List follows object_ without a check. The owner and
  // the raw pointer name the same object: one holds the reference, the other gives access to the
  // model.
  void Bind(ComPtr<IWbemClassObject> owner, ClassObject* object, Target target,
            std::string member) {
    owner_ = std::move(owner);
    object_ = object;
    target_ = target;
    member_ = std::move(member);
  }

  HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) override;
  HRESULT Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) override;
  HRESULT Delete(LPCWSTR wszName) override;
  HRESULT GetNames(LONG lFlags, SAFEARRAY** pNames) override;
  HRESULT BeginEnumeration(LONG) override {
    position_ = 0;
    enumerating_ = true;
    return S_OK;
  }
  HRESULT Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) override;
  HRESULT EndEnumeration() override {
    enumerating_ = false;
    return S_OK;
  }

 private:
  // Looks the list up anew for each operation instead of keeping a pointer, because the object may
  // replace its class definition or move its properties between two calls. Returns null when the
  // member no longer exists.
  QualifierList* List();

  ComPtr<IWbemClassObject> owner_;  // keeps the object alive
  // Valid for as long as owner_ holds its reference, so the two must be set together.
  ClassObject* object_ = nullptr;
  Target target_ = Target::kObject;
  // Name of the property or method; unused when the target is the object itself.
  std::string member_;
  std::size_t position_ = 0;
  bool enumerating_ = false;
};

// One COM class stands for both kinds of object: with inst_ null it is a class definition,
// otherwise an instance together with its class. Most methods read through cls_; changes to the
// definition go through MutableClass, and changes to an instance's values go into inst_.
class ClassObject : public IWbemClassObject {
 public:
  using Interfaces =
      InterfaceMap<Entry<IWbemClassObject>, SelfEntry<IID_IWendrelClassObject, IWbemClassObject>>;

  // The class definition is shared, but the instance is copied, so Put and Delete here do not
  // alter the Instance the caller passed in. A null inst makes this a class object.
  void Init(std::shared_ptr<const ClassDef> cls, std::shared_ptr<const Instance> inst,
            std::string ns) {
    cls_ = std::move(cls);
    if (inst)
      inst_ = std::make_shared<Instance>(*inst);
    ns_ = std::move(ns);
  }

  bool IsInstance() const { return inst_ != nullptr; }
  const ClassDef& cls() const { return *cls_; }
  const Instance* inst() const { return inst_.get(); }
  const std::string& ns() const { return ns_; }
  // The class definition, copied before its first change.
  ClassDef& MutableClass() {
    // After the first call cls_ and own_class_ point to the same definition, so readers of cls_
    // see the changes. Pointers to properties or methods taken from cls_ before this call may
    // belong to the definition that was just let go and must be looked up again.
    if (!own_class_) {
      auto copy = std::make_shared<ClassDef>(*cls_);
      own_class_ = copy;
      cls_ = copy;
    }
    return *own_class_;
  }
  // Valid for instances alone, as inst_ is null on a class object; QualifierSet::List tests
  // IsInstance before it calls this.
  QualifierList& InstanceQualifiers() { return inst_->qualifiers; }

  // The declaration to store for this class: its own members and the local changes to
  // inherited ones.
  ClassDef Declaration() const {
    // Undoes the flattening of inheritance: cls_ carries inherited members as well, while a stored
    // declaration should hold what this class adds. If B derives from A and has an untouched
    // property P from A plus its own Q, the result lists Q; once a default is Put on P, it lists
    // both.
    ClassDef d;
    d.name = cls_->name;
    d.superclass = cls_->superclass;
    // Drops qualifiers whose flavor marks them as propagated or as system, since those come from
    // the parent or are computed and would otherwise be stored as if this class had declared them.
    auto local = [](const QualifierList& list) {
      QualifierList out;
      for (const Qualifier& q : list.items()) {
        if ((q.flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED) == 0 &&
            (q.flavor & WBEM_FLAVOR_ORIGIN_SYSTEM) == 0) {
          out.Set(q);
        }
      }
      return out;
    };
    d.qualifiers = local(cls_->qualifiers);
    for (const PropertyDef& p : cls_->properties) {
      // An empty origin means declared here, as does an origin equal to the class's own name. The
      // same test decides locality in Names, Get and Delete.
      bool own = p.origin.empty() || NameEquals(p.origin, cls_->name);
      PropertyDef copy = p;
      copy.qualifiers = local(p.qualifiers);
      // An inherited property goes with the class's own default (stored before, or set here).
      bool own_default = p.ownDefault || changed_defaults_.count(p.name) != 0;
      // An inherited property with no local qualifier and no own default adds nothing to the
      // parent's declaration.
      if (!own && copy.qualifiers.empty() && !own_default)
        continue;
      // The property is here for its qualifiers alone, so the parent's default must not be written
      // down as if this class had chosen it.
      if (!own && !own_default)
        copy.defaultValue = Value();
      // Both fields describe the flattened view and have no place in the declaration; an empty
      // origin marks the property as belonging to this class.
      copy.ownDefault = false;
      copy.origin.clear();
      d.properties.push_back(std::move(copy));
    }
    for (const MethodDef& m : cls_->methods) {
      // Inherited methods are left out. PutMethod sets the origin to this class's name, so a
      // method that was overridden here passes the test.
      if (m.origin.empty() || NameEquals(m.origin, cls_->name)) {
        MethodDef copy = m;
        copy.origin.clear();
        d.methods.push_back(std::move(copy));
      }
    }
    return d;
  }

  std::string RelPath() const { return RelativePath(*cls_, inst_.get()); }

  // Computes the value from the class, the instance and the namespace at the time of the call, and
  // sets *type for a name it knows. No value means the name is not a system property, and Get goes
  // on to the ordinary ones.
  std::optional<Value> SystemProperty(std::string_view name, CimType* type) const {
    return SystemPropertyValue(*cls_, inst_.get(), ns_, name, type);
  }

  static const std::vector<std::string>& SystemNames() {
    static const std::vector<std::string> names = {
        "__GENUS",          "__CLASS",      "__SUPERCLASS", "__DYNASTY",   "__RELPATH",
        "__PROPERTY_COUNT", "__DERIVATION", "__SERVER",     "__NAMESPACE", "__PATH"};
    return names;
  }

  HRESULT GetQualifierSet(IWbemQualifierSet** ppQualSet) override {
    return MakeQualifierSet(QualifierSet::Target::kObject, "", ppQualSet);
  }

  // System properties are tried first, then the class's own and inherited ones. Each out-pointer
  // may be null, so passing null for pVal asks just for the type and flavor, or whether the
  // property exists.
  HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (wszName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    CimType type;
    if (auto sys = SystemProperty(name, &type)) {
      if (pType)
        *pType = type;
      if (plFlavor)
        *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
      return pVal ? ValueToVariant(*sys, type, pVal) : S_OK;
    }
    const PropertyDef* p = cls_->FindProperty(name);
    if (p == nullptr)
      return WBEM_E_NOT_FOUND;
    if (pType)
      *pType = p->type;
    if (plFlavor) {
      *plFlavor = (!p->origin.empty() && !NameEquals(p->origin, cls_->name))
                      ? WBEM_FLAVOR_ORIGIN_PROPAGATED
                      : WBEM_FLAVOR_ORIGIN_LOCAL;
    }
    if (pVal == nullptr)
      return S_OK;
    // An instance stores only values that were set; the rest come from the class. With a class
    // default of 5, Get returns 5, after Put of 7 it returns 7, and after Delete it returns 5
    // again.
    const Value* v = inst_ ? inst_->Find(p->name) : nullptr;
    return ValueToVariant(v ? *v : p->defaultValue, p->type, pVal);
  }

  // On an instance this sets a value of a property the class must already have. On a class it sets
  // a default and creates the property if needed. A Type of zero means that the caller leaves the
  // type to the class or, for a new property, to the variant.
  HRESULT Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE Type) override {
    if (wszName == nullptr || *wszName == 0)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    Value value;
    if (FAILED(VariantToValue(pVal, &value)))
      return WBEM_E_TYPE_MISMATCH;
    if (IsSystemName(name)) {
      // A new class gets its name through __CLASS; every other system property is computed.
      if (!inst_ && NameEquals(name, "__CLASS") && value.kind() == Value::Kind::kString) {
        // Properties added while the name was still empty have an empty origin, so they go on
        // counting as local after the class is named here.
        MutableClass().name = value.AsString();
        return S_OK;
      }
      return WBEM_E_READ_ONLY;
    }
    const PropertyDef* p = cls_->FindProperty(name);
    if (inst_) {
      if (p == nullptr)
        return WBEM_E_NOT_FOUND;
      if (Type != 0 && Type != p->type)
        return WBEM_E_TYPE_MISMATCH;
      // The variant's type need not equal the declared one; the value is converted to the
      // property's type, and one that does not fit is refused before the instance is touched.
      auto coerced = CoerceValue(value, p->type);
      if (!coerced)
        return WBEM_E_TYPE_MISMATCH;
      inst_->Set(p->name, std::move(*coerced));
      return S_OK;
    }
    // On a class: a default value, or a new property.
    ClassDef& cls = MutableClass();
    // Looked up again on purpose: p points into the definition as it was before MutableClass may
    // have copied it, and it is const.
    PropertyDef* def = cls.FindProperty(name);
    if (def == nullptr) {
      CimType type = Type;
      // The element type is taken from the variant with the array bit masked off, and the bit is
      // translated separately below. For example VT_ARRAY | VT_I4 first gives CIM_SINT32 and then
      // CIM_SINT32 | CIM_FLAG_ARRAY. Variant types not listed become CIM_STRING.
      if (type == 0) {
        switch (pVal ? (pVal->vt & ~VT_ARRAY) : VT_NULL) {
          case VT_I2:
            type = CIM_SINT16;
            break;
          case VT_I4:
            type = CIM_SINT32;
            break;
          case VT_UI1:
            type = CIM_UINT8;
            break;
          case VT_R4:
            type = CIM_REAL32;
            break;
          case VT_R8:
            type = CIM_REAL64;
            break;
          case VT_BOOL:
            type = CIM_BOOLEAN;
            break;
          case VT_UNKNOWN:
            type = CIM_OBJECT;
            break;
          default:
            type = CIM_STRING;
            break;
        }
        if (pVal && (pVal->vt & VT_ARRAY))
          type |= CIM_FLAG_ARRAY;
      }
      if (!IsValidCimType(type))
        return WBEM_E_INVALID_PROPERTY_TYPE;
      PropertyDef added;
      added.name = name;
      added.type = type;
      // On a class fresh from SpawnDerivedClass this is still the empty string, which Declaration
      // and Names read as local.
      added.origin = cls.name;
      cls.properties.push_back(std::move(added));
      def = &cls.properties.back();
    } else if (Type != 0 && Type != def->type) {
      return WBEM_E_TYPE_MISMATCH;
    }
    auto coerced = CoerceValue(value, def->type);
    if (!coerced)
      return WBEM_E_TYPE_MISMATCH;
    def->defaultValue = std::move(*coerced);
    // Remembers that this class chose the default itself. Without it, Declaration would take an
    // inherited property for untouched and leave it out of what PutClass stores.
    changed_defaults_.insert(def->name);
    return S_OK;
  }

  // Means two things. On an instance it drops the set value, so the class default shows again, and
  // reports that with WBEM_S_RESET_TO_DEFAULT. On a class it removes the property itself, which is
  // allowed only for one declared here.
  HRESULT Delete(LPCWSTR wszName) override {
    if (wszName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    if (IsSystemName(name))
      return WBEM_E_SYSTEM_PROPERTY;
    const PropertyDef* p = cls_->FindProperty(name);
    if (p == nullptr)
      return WBEM_E_NOT_FOUND;
    if (inst_) {
      auto& values = inst_->values;
      // Runs even if the instance has no value of its own; the property exists in the class, so
      // the outcome is the same reset.
      values.erase(std::remove_if(values.begin(), values.end(),
                                  [&](const PropertyValue& v) { return NameEquals(v.name, name); }),
                   values.end());
      return WBEM_S_RESET_TO_DEFAULT;
    }
    // Checked before MutableClass, because p must not be used once the definition may have been
    // replaced, and so that a refused call does not copy the class.
    if (!p->origin.empty() && !NameEquals(p->origin, cls_->name))
      return WBEM_E_PROPAGATED_PROPERTY;
    ClassDef& cls = MutableClass();
    cls.properties.erase(
        std::remove_if(cls.properties.begin(), cls.properties.end(),
                       [&](const PropertyDef& d) { return NameEquals(d.name, name); }),
        cls.properties.end());
    return S_OK;
  }

  // Applies the origin condition and the key and reference filters; GetNames and BeginEnumeration
  // share it. Flags of zero give the system names followed by every property, while
  // WBEM_FLAG_SYSTEM_ONLY returns before the properties are looked at.
  std::vector<std::string> Names(LONG flags) const {
    std::vector<std::string> names;
    LONG origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    bool system = origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY;
    bool ordinary = origin != WBEM_FLAG_SYSTEM_ONLY;
    // System names have no definition that could be a key or a reference, so either of those
    // filters leaves them out.
    if (system && (flags & (WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY)) == 0) {
      names = SystemNames();
    }
    if (!ordinary)
      return names;
    for (const PropertyDef& p : cls_->properties) {
      bool local = p.origin.empty() || NameEquals(p.origin, cls_->name);
      if (origin == WBEM_FLAG_LOCAL_ONLY && !local)
        continue;
      if (origin == WBEM_FLAG_PROPAGATED_ONLY && local)
        continue;
      if ((flags & WBEM_FLAG_KEYS_ONLY) && !p.IsKey())
        continue;
      if ((flags & WBEM_FLAG_REFS_ONLY) && p.type != CIM_REFERENCE)
        continue;
      names.push_back(p.name);
    }
    return names;
  }

  // First collects names by origin and kind, then narrows them by the qualifier condition. Without
  // a qualifier name, or with WBEM_FLAG_ALWAYS, the second step is skipped. pQualifierVal is read
  // just for WBEM_FLAG_ONLY_IF_IDENTICAL.
  HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                   SAFEARRAY** pNames) override {
    if (pNames == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::vector<std::string> names = Names(lFlags & ~WBEM_MASK_PRIMARY_CONDITION);
    LONG condition = lFlags & WBEM_MASK_PRIMARY_CONDITION;
    if (wszQualifierName != nullptr && condition != WBEM_FLAG_ALWAYS) {
      std::string qualifier = Utf8(wszQualifierName);
      Value wanted;
      if (condition == WBEM_FLAG_ONLY_IF_IDENTICAL &&
          FAILED(VariantToValue(pQualifierVal, &wanted))) {
        return WBEM_E_INVALID_PARAMETER;
      }
      std::vector<std::string> kept;
      for (const std::string& n : names) {
        const PropertyDef* p = cls_->FindProperty(n);
        // A name without a property definition counts as lacking the qualifier, so it is kept by
        // WBEM_FLAG_ONLY_IF_FALSE and dropped by the other two conditions.
        const Qualifier* q = p ? p->qualifiers.Find(qualifier) : nullptr;
        bool keep = condition == WBEM_FLAG_ONLY_IF_TRUE ? q != nullptr
                    : condition == WBEM_FLAG_ONLY_IF_FALSE
                        ? q == nullptr
                        : (q != nullptr && CompareValues(q->value, wanted) == 0);
        if (keep)
          kept.push_back(n);
      }
      names = std::move(kept);
    }
    return NamesArray(names, pNames);
  }

  // Takes a snapshot of the names, so properties added afterwards do not appear in this
  // enumeration. The values are not part of the snapshot; Next reads them through Get when it
  // reaches them.
  HRESULT BeginEnumeration(LONG lEnumFlags) override {
    enum_names_ = Names(lEnumFlags);
    enum_position_ = 0;
    enumerating_ = true;
    return S_OK;
  }

  HRESULT Next(LONG, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!enumerating_)
      return WBEM_E_UNEXPECTED;
    if (enum_position_ >= enum_names_.size())
      return WBEM_S_NO_MORE_DATA;
    // The position advances before Get runs, so a name that fails, for example because its
    // property was deleted in the meantime, does not stop the enumeration from moving on.
    const std::string& name = enum_names_[enum_position_++];
    std::wstring wide = platform::Utf8ToWide(name);
    HRESULT hr = Get(wide.c_str(), 0, pVal, pType, plFlavor);
    if (FAILED(hr))
      return hr;
    if (strName != nullptr && FAILED(PutBstr(name, strName)))
      return WBEM_E_OUT_OF_MEMORY;
    return WBEM_S_NO_ERROR;
  }

  HRESULT EndEnumeration() override {
    enumerating_ = false;
    enum_names_.clear();
    return S_OK;
  }

  // Passes on the spelling of the name from the definition, not the caller's. The set that is
  // returned works on this object, so writes through it show up here and in Declaration.
  HRESULT GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) override {
    if (wszProperty == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszProperty);
    if (IsSystemName(name))
      return WBEM_E_SYSTEM_PROPERTY;
    const PropertyDef* p = cls_->FindProperty(name);
    if (p == nullptr)
      return WBEM_E_NOT_FOUND;
    return MakeQualifierSet(QualifierSet::Target::kProperty, p->name, ppQualSet);
  }

  HRESULT Clone(IWbemClassObject** ppCopy) override {
    if (ppCopy == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComObject<ClassObject>* copy = nullptr;
    HRESULT hr = ComObject<ClassObject>::CreateObject(&copy);
    if (FAILED(hr))
      return hr;
    copy->Init(cls_, inst_, ns_);
    copy->changed_defaults_ = changed_defaults_;
    *ppCopy = copy;
    return S_OK;
  }

  // A class is written from its Declaration, so inherited members without local changes do not
  // appear in the text; an instance is written with its class at hand.
  HRESULT GetObjectText(LONG, BSTR* pstrObjectText) override {
    if (pstrObjectText == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    return PutBstr(inst_ ? InstanceMofText(*cls_, *inst_) : ClassMofText(Declaration()),
                   pstrObjectText);
  }

  // Makes an unnamed class whose members are all inherited from this one. The caller is expected
  // to name it by Put of "__CLASS". Refused on an instance.
  HRESULT SpawnDerivedClass(LONG, IWbemClassObject** ppNewClass) override {
    if (ppNewClass == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    if (inst_)
      return WBEM_E_INVALID_OPERATION;
    auto derived = std::make_shared<ClassDef>(*cls_);
    derived->superclass = cls_->name;
    // The nearest ancestor comes first: if this is B with the derivation list {A}, the new class
    // gets {B, A}.
    derived->derivation.insert(derived->derivation.begin(), cls_->name);
    derived->name.clear();
    // A member with an empty origin was declared by this class. The name has to be written in now,
    // because in the derived class an empty origin would read as declared there.
    for (PropertyDef& p : derived->properties) {
      p.ownDefault = false;  // the parent's, inherited
      if (p.origin.empty())
        p.origin = cls_->name;
    }
    for (MethodDef& m : derived->methods) {
      if (m.origin.empty())
        m.origin = cls_->name;
    }
    // Class qualifiers are rebuilt rather than copied: those without the propagate-to-derived flag
    // stay behind. The others are marked as propagated, which makes Declaration leave them out and
    // QualifierSet::Delete refuse them.
    derived->qualifiers = QualifierList();
    for (const Qualifier& q : cls_->qualifiers.items()) {
      if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) == 0)
        continue;
      Qualifier copy = q;
      copy.flavor |= WBEM_FLAVOR_ORIGIN_PROPAGATED;
      derived->qualifiers.Set(copy);
    }
    return MakeClassObject(derived, nullptr, ns_, ppNewClass);
  }

  // The new instance has a class name and no values, so Get on it shows the class defaults until
  // Put is called. Refused when this object is itself an instance.
  HRESULT SpawnInstance(LONG, IWbemClassObject** ppNewInstance) override {
    if (ppNewInstance == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    if (inst_)
      return WBEM_E_INVALID_OPERATION;
    auto inst = std::make_shared<Instance>();
    inst->className = cls_->name;
    return MakeClassObject(cls_, inst, ns_, ppNewInstance);
  }

  // Compares kind, class name and property values; qualifiers and methods play no part. Both
  // WBEM_S_SAME and WBEM_S_DIFFERENT are success codes, so the caller must compare the result
  // itself and not test it with SUCCEEDED.
  HRESULT CompareTo(LONG, IWbemClassObject* pCompareTo) override {
    if (pCompareTo == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ClassDef other_cls;
    Instance other_inst;
    bool other_is_instance = false;
    if (!ObjectModelOf(pCompareTo, &other_cls, &other_inst, &other_is_instance)) {
      return WBEM_E_INVALID_PARAMETER;
    }
    if (other_is_instance != IsInstance() || !NameEquals(other_cls.name, cls_->name)) {
      return WBEM_S_DIFFERENT;
    }
    for (const PropertyDef& p : cls_->properties) {
      const PropertyDef* q = other_cls.FindProperty(p.name);
      if (q == nullptr)
        return WBEM_S_DIFFERENT;
      const Value* a = inst_ ? inst_->Find(p.name) : nullptr;
      const Value* b = other_is_instance ? other_inst.Find(p.name) : nullptr;
      // Unset values are replaced by the class default on both sides, so an instance that was
      // given the default explicitly equals one that was never given a value.
      Value va = a ? *a : p.defaultValue;
      Value vb = b ? *b : q->defaultValue;
      if (!(va == vb))
        return WBEM_S_DIFFERENT;
    }
    // The loop showed that each property here exists in the other class; equal counts then rule
    // out extra ones over there.
    return other_cls.properties.size() == cls_->properties.size() ? WBEM_S_SAME : WBEM_S_DIFFERENT;
  }

  HRESULT GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) override {
    if (wszName == nullptr || pstrClassName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    const PropertyDef* p = cls_->FindProperty(Utf8(wszName));
    if (p == nullptr)
      return WBEM_E_NOT_FOUND;
    return PutBstr(p->origin.empty() ? cls_->name : p->origin, pstrClassName);
  }

  HRESULT InheritsFrom(LPCWSTR strAncestor) override {
    if (strAncestor == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string ancestor = Utf8(strAncestor);
    if (NameEquals(ancestor, cls_->superclass))
      return S_OK;
    for (const PropertyDef& p : cls_->properties) {
      if (NameEquals(p.origin, ancestor) && !NameEquals(p.origin, cls_->name))
        return S_OK;
    }
    return WBEM_S_FALSE;
  }

  HRESULT GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppInSignature,
                    IWbemClassObject** ppOutSignature) override {
    if (wszName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    const MethodDef* m = cls_->FindMethod(Utf8(wszName));
    if (m == nullptr) {
      // Called with no method just to null the caller's out-pointers before the error is returned.
      Signatures(nullptr, ppInSignature, ppOutSignature);
      return WBEM_E_NOT_FOUND;
    }
    return Signatures(m, ppInSignature, ppOutSignature);
  }

  // Turns the two signature objects back into parameter lists: the properties of each object are
  // the parameters. A null signature leaves its list empty. Refused on an instance.
  HRESULT PutMethod(LPCWSTR wszName, LONG, IWbemClassObject* pInSignature,
                    IWbemClassObject* pOutSignature) override {
    if (wszName == nullptr || inst_)
      return WBEM_E_INVALID_PARAMETER;
    MethodDef m;
    m.name = Utf8(wszName);
    m.origin = cls_->name;
    ClassDef sig;
    Instance unused;
    bool is_instance;
    if (pInSignature && ObjectModelOf(pInSignature, &sig, &unused, &is_instance)) {
      m.inParams = sig.properties;
    }
    if (pOutSignature && ObjectModelOf(pOutSignature, &sig, &unused, &is_instance)) {
      for (const PropertyDef& p : sig.properties) {
        // The return value travels as a property of the out signature, so it is split off into
        // returnType here; Signatures puts the two together again through OutParameters.
        if (NameEquals(p.name, "ReturnValue")) {
          m.returnType = p.type;
        } else {
          m.outParams.push_back(p);
        }
      }
    }
    ClassDef& cls = MutableClass();
    auto it = std::find_if(cls.methods.begin(), cls.methods.end(),
                           [&](const MethodDef& x) { return NameEquals(x.name, m.name); });
    // A method of the same name is replaced as a whole, qualifiers included. If it was inherited,
    // it now has this class as its origin and becomes part of the declaration.
    if (it != cls.methods.end()) {
      *it = std::move(m);
    } else {
      cls.methods.push_back(std::move(m));
    }
    return S_OK;
  }

  HRESULT DeleteMethod(LPCWSTR wszName) override {
    if (wszName == nullptr || inst_)
      return WBEM_E_INVALID_PARAMETER;
    std::string name = Utf8(wszName);
    ClassDef& cls = MutableClass();
    auto it = std::find_if(cls.methods.begin(), cls.methods.end(),
                           [&](const MethodDef& x) { return NameEquals(x.name, name); });
    if (it == cls.methods.end())
      return WBEM_E_NOT_FOUND;
    cls.methods.erase(it);
    return S_OK;
  }

  HRESULT BeginMethodEnumeration(LONG) override {
    method_position_ = 0;
    enumerating_methods_ = true;
    return S_OK;
  }

  HRESULT NextMethod(LONG, BSTR* pstrName, IWbemClassObject** ppInSignature,
                     IWbemClassObject** ppOutSignature) override {
    if (!enumerating_methods_)
      return WBEM_E_UNEXPECTED;
    // Unlike the property enumeration, this one walks the live method list by index. At the end
    // the signature pointers are nulled too, so a caller's loop does not release the previous
    // turn's objects twice.
    if (method_position_ >= cls_->methods.size()) {
      Signatures(nullptr, ppInSignature, ppOutSignature);
      return WBEM_S_NO_MORE_DATA;
    }
    const MethodDef& m = cls_->methods[method_position_++];
    if (pstrName && FAILED(PutBstr(m.name, pstrName)))
      return WBEM_E_OUT_OF_MEMORY;
    return Signatures(&m, ppInSignature, ppOutSignature);
  }

  HRESULT EndMethodEnumeration() override {
    enumerating_methods_ = false;
    return S_OK;
  }

  HRESULT GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) override {
    if (wszMethod == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    const MethodDef* m = cls_->FindMethod(Utf8(wszMethod));
    if (m == nullptr)
      return WBEM_E_NOT_FOUND;
    return MakeQualifierSet(QualifierSet::Target::kMethod, m->name, ppQualSet);
  }

  HRESULT GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) override {
    if (wszMethodName == nullptr || pstrClassName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    const MethodDef* m = cls_->FindMethod(Utf8(wszMethodName));
    if (m == nullptr)
      return WBEM_E_NOT_FOUND;
    return PutBstr(m->origin.empty() ? cls_->name : m->origin, pstrClassName);
  }

 private:
  // Every out-pointer is set, to null for a signature the method lacks (or for no method):
  // callers release what they get on each turn of a loop.
  HRESULT Signatures(const MethodDef* m, IWbemClassObject** in, IWbemClassObject** out) {
    if (in != nullptr)
      *in = nullptr;
    if (out != nullptr)
      *out = nullptr;
    if (m == nullptr)
      return S_OK;
    // A method without input parameters is reported with a null signature instead of an empty
    // object. The same goes for the out side when there is neither a return type nor an out
    // parameter.
    if (in != nullptr && !m->inParams.empty()) {
      HRESULT hr = MakeClassObject(std::make_shared<ClassDef>(InParameters(*m)), nullptr, ns_, in);
      if (FAILED(hr))
        return hr;
    }
    if (out != nullptr && (m->returnType != CIM_EMPTY || !m->outParams.empty())) {
      HRESULT hr =
          MakeClassObject(std::make_shared<ClassDef>(OutParameters(*m)), nullptr, ns_, out);
      if (FAILED(hr)) {
        // The in signature was already made for the caller; it is released here so that a failed
        // call leaves no reference behind.
        if (in != nullptr && *in != nullptr) {
          (*in)->Release();
          *in = nullptr;
        }
        return hr;
      }
    }
    return S_OK;
  }

  HRESULT MakeQualifierSet(QualifierSet::Target target, std::string member,
                           IWbemQualifierSet** out) {
    if (out == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComObject<QualifierSet>* set = nullptr;
    HRESULT hr = ComObject<QualifierSet>::CreateObject(&set);
    if (FAILED(hr))
      return hr;
    // The set holds a reference to this object, so it can outlive the caller's own. Nothing here
    // refers back to the set, so no reference cycle arises.
    set->Bind(ComPtr<IWbemClassObject>(this), this, target, std::move(member));
    *out = set;
    return S_OK;
  }

  // The definition that readers use, never null after Init through MakeClassObject or Clone.
  std::shared_ptr<const ClassDef> cls_;
  // Null until the first MutableClass; from then on the writable view of the same definition as
  // cls_.
  std::shared_ptr<ClassDef> own_class_;
  // Null for a class object; this is what IsInstance tests.
  std::shared_ptr<Instance> inst_;
  std::string ns_;
  // Names of properties whose default was set by Put on this object. Clone copies it as well,
  // since the copy's Declaration depends on it.
  std::set<std::string, NameLess> changed_defaults_;
  std::vector<std::string> enum_names_;
  std::size_t enum_position_ = 0;
  bool enumerating_ = false;
  std::size_t method_position_ = 0;
  bool enumerating_methods_ = false;
};

// Picks the list the target refers to. Except for an instance's own qualifiers it goes through
// MutableClass, so even a read makes the object take its own copy of the class. The pointer holds
// until the definition's members change, so callers use it within one call.
QualifierList* QualifierSet::List() {
  if (target_ == Target::kObject) {
    if (object_->IsInstance())
      return &object_->InstanceQualifiers();
    return &object_->MutableClass().qualifiers;
  }
  ClassDef& cls = object_->MutableClass();
  if (target_ == Target::kProperty) {
    PropertyDef* p = cls.FindProperty(member_);
    return p ? &p->qualifiers : nullptr;
  }
  for (MethodDef& m : cls.methods) {
    if (NameEquals(m.name, member_))
      return &m.qualifiers;
  }
  return nullptr;
}

// Searches the target's own list first and, for an instance, falls back on the class's qualifiers.
// The flavor comes from wherever the qualifier was found.
HRESULT QualifierSet::Get(LPCWSTR wszName, LONG, VARIANT* pVal, LONG* plFlavor) {
  if (wszName == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  std::string name = Utf8(wszName);
  const Qualifier* q = nullptr;
  if (QualifierList* list = List())
    q = list->Find(name);
  // An instance shows its class's qualifiers that propagate to instances.
  if (q == nullptr && target_ == Target::kObject && object_->IsInstance()) {
    const Qualifier* c = object_->cls().qualifiers.Find(name);
    if (c && (c->flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE))
      q = c;
  }
  if (q == nullptr)
    return WBEM_E_NOT_FOUND;
  if (plFlavor)
    *plFlavor = q->flavor;
  if (pVal == nullptr)
    return S_OK;
  // A qualifier stored without a value stands for a plain marker, and it is reported as boolean
  // true.
  Value v = q->value.IsNull() ? Value::Boolean(true) : q->value;
  CimType type = CIM_STRING;
  switch (v.kind()) {
    case Value::Kind::kBoolean:
      type = CIM_BOOLEAN;
      break;
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
      type = CIM_SINT32;
      break;
    case Value::Kind::kReal:
      type = CIM_REAL64;
      break;
    // A list has no declared type, so the first element decides: {1, 2} is given as an array of
    // CIM_SINT32. An empty array and one that starts with a string are both given as string
    // arrays.
    case Value::Kind::kArray:
      type = CIM_STRING | CIM_FLAG_ARRAY;
      if (!v.AsArray().empty()) {
        switch (v.AsArray()[0].kind()) {
          case Value::Kind::kSigned:
          case Value::Kind::kUnsigned:
            type = CIM_SINT32 | CIM_FLAG_ARRAY;
            break;
          case Value::Kind::kReal:
            type = CIM_REAL64 | CIM_FLAG_ARRAY;
            break;
          case Value::Kind::kBoolean:
            type = CIM_BOOLEAN | CIM_FLAG_ARRAY;
            break;
          default:
            break;
        }
      }
      break;
    default:
      break;
  }
  return ValueToVariant(v, type, pVal);
}

// Adds or replaces a qualifier. Embedded objects are refused as values. The existing entry is
// examined before the write, because a parent may have forbidden overriding it.
HRESULT QualifierSet::Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) {
  if (wszName == nullptr || *wszName == 0 || pVal == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  Value v;
  if (FAILED(VariantToValue(pVal, &v)) || v.kind() == Value::Kind::kObject) {
    return WBEM_E_INVALID_QUALIFIER_TYPE;
  }
  QualifierList* list = List();
  if (list == nullptr)
    return WBEM_E_NOT_FOUND;
  std::string name = Utf8(wszName);
  const Qualifier* existing = list->Find(name);
  // Both flags are needed to refuse: a qualifier that is not overridable but was declared here may
  // still be changed by its own class.
  if (existing && (existing->flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) &&
      (existing->flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED)) {
    return WBEM_E_OVERRIDE_NOT_ALLOWED;
  }
  // The origin bits are cleared, so whatever the caller passes, the qualifier counts as local and
  // Declaration will store it. The propagation and override bits are kept.
  list->Set({name, std::move(v), lFlavor & ~WBEM_FLAVOR_MASK_ORIGIN});
  return S_OK;
}

HRESULT QualifierSet::Delete(LPCWSTR wszName) {
  if (wszName == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  QualifierList* list = List();
  if (list == nullptr)
    return WBEM_E_NOT_FOUND;
  std::string name = Utf8(wszName);
  const Qualifier* q = list->Find(name);
  if (q == nullptr)
    return WBEM_E_NOT_FOUND;
  // An inherited qualifier belongs to the parent's declaration; removing it here would have no
  // effect on what is stored.
  if (q->flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED)
    return WBEM_E_PROPAGATED_QUALIFIER;
  list->Remove(name);
  return S_OK;
}

HRESULT QualifierSet::GetNames(LONG, SAFEARRAY** pNames) {
  if (pNames == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (QualifierList* list = List()) {
    for (const Qualifier& q : list->items())
      names.push_back(q.name);
  }
  return NamesArray(names, pNames);
}

HRESULT QualifierSet::Next(LONG, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) {
  if (!enumerating_)
    return WBEM_E_UNEXPECTED;
  QualifierList* list = List();
  if (list == nullptr || position_ >= list->items().size())
    return WBEM_S_NO_MORE_DATA;
  // The name is copied because Get looks the list up again for itself. The position has already
  // moved on, so an entry that fails is not returned to.
  std::string name = list->items()[position_++].name;
  std::wstring wide = platform::Utf8ToWide(name);
  HRESULT hr = Get(wide.c_str(), 0, pVal, plFlavor);
  if (FAILED(hr))
    return hr;
  if (pstrName && FAILED(PutBstr(name, pstrName)))
    return WBEM_E_OUT_OF_MEMORY;
  return WBEM_S_NO_ERROR;
}

// Results that arrive later: semi-synchronous calls fill them on a thread of their own.
struct Pending {
  // Guards the fields below and also the position_ of every Enumerator that shares this list.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Object> objects;
  // Set once, after the last object is in place and in the same locked step as hr, so whoever sees
  // it true also sees the final status.
  bool done = false;
  HRESULT hr = WBEM_S_NO_ERROR;
  std::string text;  // the result string of a PutInstance

  // For results that are ready in one piece: objects, status and the done mark appear together, so
  // a waiter cannot see the status without the objects.
  void Finish(HRESULT result, std::vector<Object> list = {}) {
    std::lock_guard<std::mutex> guard(mutex);
    objects = std::move(list);
    hr = result;
    done = true;
    changed.notify_all();
  }

  // Objects of a list that is still arriving.
  void Append(std::vector<Object>& batch) {
    std::lock_guard<std::mutex> guard(mutex);
    // Moves the objects out of the batch, so the producer must not use their contents afterwards.
    objects.insert(objects.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
    changed.notify_all();
  }
  // The end of a list that arrived by Append.
  void Complete(HRESULT result) {
    std::lock_guard<std::mutex> guard(mutex);
    hr = result;
    done = true;
    changed.notify_all();
  }

  // Waits up to `timeout` ms (WBEM_INFINITE: without limit) until `ready` holds.
  template <class Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, LONG timeout, Ready ready) {
    // Any negative timeout waits without limit. A timeout of zero tests the condition once and
    // returns at once. The caller must hold the lock; it is released while waiting and held again
    // on return.
    if (timeout < 0) {
      changed.wait(lock, ready);
      return true;
    }
    return changed.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  }
};

// A reading position over a shared Pending. Objects stay in the list after they are read, which is
// what lets Reset go back and lets clones read the same results at their own pace. Init has to
// come before any other call.
class Enumerator : public IEnumWbemClassObject {
 public:
  using Interfaces = InterfaceMap<Entry<IEnumWbemClassObject>>;

  void Init(std::shared_ptr<Pending> pending) { pending_ = std::move(pending); }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> guard(pending_->mutex);
    position_ = 0;
    return WBEM_S_NO_ERROR;
  }

  // Waits for a full batch or the end of the list. With uCount 10, four objects arrived and the
  // list still open, a timeout gives WBEM_S_TIMEDOUT and zero objects; the four remain for a later
  // call. Negative timeouts other than WBEM_INFINITE are refused.
  HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
               ULONG* puReturned) override {
    if (apObjects == nullptr || puReturned == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    if (lTimeout < WBEM_INFINITE)
      return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    if (uCount == 0)
      return WBEM_S_NO_ERROR;
    std::unique_lock<std::mutex> lock(pending_->mutex);
    // Objects that have arrived are given while the rest still comes; a failure of the list is
    // told once it is complete.
    bool ready = pending_->WaitFor(lock, lTimeout, [&] { return Arrived(uCount); });
    if (!ready)
      return WBEM_S_TIMEDOUT;
    // A failed list is reported in place of its objects, including those that had arrived before
    // the failure.
    if (pending_->done && FAILED(pending_->hr))
      return pending_->hr;
    ULONG n = 0;
    while (n < uCount && position_ < pending_->objects.size()) {
      const Object& o = pending_->objects[position_];
      HRESULT hr = MakeClassObject(o.classDef, o.instance, o.nameSpace, &apObjects[n]);
      if (FAILED(hr)) {
        for (ULONG i = 0; i < n; ++i) {
          apObjects[i]->Release();
          apObjects[i] = nullptr;
        }
        return hr;
      }
      ++n;
      ++position_;
    }
    *puReturned = n;
    // Fewer objects than asked for can only mean that the list is complete: with three left and
    // uCount 5, the caller gets three and WBEM_S_FALSE.
    return n == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

  // Under the pending list's lock: `count` objects past the position, or the list's end.
  bool Arrived(std::size_t count) const {
    // The subtraction cannot wrap, because Next and Skip keep position_ within the number of
    // objects and Append only makes the list longer.
    return pending_->done || pending_->objects.size() - position_ >= count;
  }

  HRESULT NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }

  // The clone shares the results and starts at the current position. The lock is needed because
  // another thread may be moving position_ in Next.
  HRESULT Clone(IEnumWbemClassObject** ppEnum) override {
    if (ppEnum == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ComObject<Enumerator>* copy = nullptr;
    HRESULT hr = ComObject<Enumerator>::CreateObject(&copy);
    if (FAILED(hr))
      return hr;
    copy->Init(pending_);
    {
      std::lock_guard<std::mutex> guard(pending_->mutex);
      copy->position_ = position_;
    }
    *ppEnum = copy;
    return S_OK;
  }

  HRESULT Skip(LONG lTimeout, ULONG nCount) override {
    std::unique_lock<std::mutex> lock(pending_->mutex);
    if (!pending_->WaitFor(lock, lTimeout, [&] { return Arrived(nCount); }))
      return WBEM_S_TIMEDOUT;
    if (pending_->done && FAILED(pending_->hr))
      return pending_->hr;
    std::size_t left = pending_->objects.size() - position_;
    // Stops at the end of the list. With two objects left and nCount 5, the position moves by two
    // and the result is WBEM_S_FALSE.
    position_ += std::min<std::size_t>(left, nCount);
    return left >= nCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::shared_ptr<Pending> pending_;
  std::size_t position_ = 0;
};

// The caller's handle on a single call. Each getter waits for the same done mark and then reads a
// different part of the Pending, so they can be called in any order and more than once.
class CallResult : public IWbemCallResult {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemCallResult>>;

  void Init(std::shared_ptr<Pending> pending, ComPtr<IWbemServices> services = nullptr) {
    pending_ = std::move(pending);
    services_ = std::move(services);
  }

  HRESULT GetResultObject(LONG lTimeout, IWbemClassObject** ppResultObject) override {
    if (ppResultObject == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *ppResultObject = nullptr;
    std::unique_lock<std::mutex> lock(pending_->mutex);
    if (!pending_->WaitFor(lock, lTimeout, [&] { return pending_->done; }))
      return WBEM_S_TIMEDOUT;
    if (FAILED(pending_->hr))
      return pending_->hr;
    // A call that succeeded without an object, such as a delete or a method with no output, ends
    // up here.
    if (pending_->objects.empty() || !pending_->objects[0].classDef)
      return WBEM_E_NOT_FOUND;
    const Object& o = pending_->objects[0];
    return MakeClassObject(o.classDef, o.instance, o.nameSpace, ppResultObject);
  }

  HRESULT GetResultString(LONG lTimeout, BSTR* pstrResultString) override {
    if (pstrResultString == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(pending_->mutex);
    if (!pending_->WaitFor(lock, lTimeout, [&] { return pending_->done; }))
      return WBEM_S_TIMEDOUT;
    if (FAILED(pending_->hr))
      return pending_->hr;
    // The text is filled in by PutInstance alone; for other calls there is no string to give.
    if (pending_->text.empty())
      return WBEM_E_INVALID_OPERATION;
    return PutBstr(pending_->text, pstrResultString);
  }

  HRESULT GetResultServices(LONG lTimeout, IWbemServices** ppServices) override {
    if (ppServices == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(pending_->mutex);
    if (!pending_->WaitFor(lock, lTimeout, [&] { return pending_->done; }))
      return WBEM_S_TIMEDOUT;
    // Services are passed in by OpenNamespace alone; other call results hold none and answer that
    // the request does not apply.
    if (!services_)
      return WBEM_E_INVALID_OPERATION;
    *ppServices = services_.Get();
    services_->AddRef();
    return S_OK;
  }

  // Two outcomes are kept apart: the return value says whether the status could be fetched, and
  // *plStatus carries what the call itself returned, failures included.
  HRESULT GetCallStatus(LONG lTimeout, LONG* plStatus) override {
    if (plStatus == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(pending_->mutex);
    if (!pending_->WaitFor(lock, lTimeout, [&] { return pending_->done; }))
      return WBEM_S_TIMEDOUT;
    *plStatus = pending_->hr;
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<Pending> pending_;
  ComPtr<IWbemServices> services_;
};

template <class T>
HRESULT Make(ComObject<T>** out) {
  return ComObject<T>::CreateObject(out);
}

// The reference that comes with the new object passes to the caller through out, so there is no
// extra AddRef or Release. NewCallResult works the same way.
HRESULT NewEnumerator(std::shared_ptr<Pending> pending, IEnumWbemClassObject** out) {
  ComObject<Enumerator>* e = nullptr;
  HRESULT hr = Make(&e);
  if (FAILED(hr))
    return hr;
  e->Init(std::move(pending));
  *out = e;
  return S_OK;
}

HRESULT NewCallResult(std::shared_ptr<Pending> pending, IWbemCallResult** out,
                      ComPtr<IWbemServices> services = nullptr) {
  ComObject<CallResult>* r = nullptr;
  HRESULT hr = Make(&r);
  if (FAILED(hr))
    return hr;
  r->Init(std::move(pending), std::move(services));
  *out = r;
  return S_OK;
}

// Sends a finished call's objects and status to a sink, as an asynchronous call does.
HRESULT Deliver(IWbemObjectSink* sink, HRESULT hr, const std::vector<Object>& objects) {
  if (sink == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  // Objects are handed over one at a time and released straight after Indicate, so a sink that
  // wants to keep one must take its own reference. One that cannot be created is left out.
  for (const Object& o : objects) {
    IWbemClassObject* object = nullptr;
    if (SUCCEEDED(MakeClassObject(o.classDef, o.instance, o.nameSpace, &object))) {
      sink->Indicate(1, &object);
      object->Release();
    }
  }
  // Comes last and exactly once, which tells the sink that no more objects follow. A failed call
  // is reported here, while Deliver itself still returns success to show that the sink was served.
  sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
  return WBEM_S_NO_ERROR;
}

// Translates the COM calls into calls on a Session. Each call works on its own copy of the session
// from Call. Synchronous, semi-synchronous and sink variants differ in how the outcome gets back:
// directly, through a Pending filled by a thread, or through Deliver on the caller's own thread.
class Services : public IWbemServices {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemServices>>;

  void Init(std::unique_ptr<Session> session) { session_ = std::move(session); }

  HRESULT OpenNamespace(const BSTR strNamespace, LONG, IWbemContext* pCtx,
                        IWbemServices** ppWorkingNamespace, IWbemCallResult** ppResult) override {
    if (strNamespace == nullptr || (ppWorkingNamespace == nullptr && ppResult == nullptr)) {
      return WBEM_E_INVALID_PARAMETER;
    }
    if (ppWorkingNamespace)
      *ppWorkingNamespace = nullptr;
    if (ppResult)
      *ppResult = nullptr;
    std::unique_ptr<Session> child;
    // The name is relative to the current namespace: with nameSpace() at root and strNamespace
    // cimv2 the child opens root\cimv2. The child gets the context passed here, which is empty
    // when pCtx is null.
    HRESULT hr = Session::Open(session_->nameSpace() + "\\" + Utf8(strNamespace),
                               ContextValues(pCtx), &child);
    if (FAILED(hr))
      return hr;
    ComObject<Services>* services = nullptr;
    hr = Make(&services);
    if (FAILED(hr))
      return hr;
    services->Init(std::move(child));
    // Moves the object into a ComPtr, which takes its own reference, and drops the one from
    // creation. Each out-pointer below then gets a reference of its own, and held releases the
    // last one on return.
    ComPtr<IWbemServices> held(services);
    services->Release();
    if (ppWorkingNamespace) {
      *ppWorkingNamespace = held.Get();
      held->AddRef();
    }
    if (ppResult) {
      auto pending = std::make_shared<Pending>();
      pending->Finish(WBEM_S_NO_ERROR);
      return NewCallResult(pending, ppResult, held);
    }
    return S_OK;
  }

  HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }

  HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                    IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) override {
    if (ppObject)
      *ppObject = nullptr;
    if (ppCallResult)
      *ppCallResult = nullptr;
    Session s = Call(pCtx);
    std::string path = Utf8(strObjectPath);
    // Captures by value, because Start may run it after this method has returned and after the
    // Services object is gone. It is mutable so that the captured session can be called.
    auto work = [s, path, lFlags]() mutable {
      Object o;
      HRESULT hr = s.GetObject(path, lFlags, &o);
      return std::make_pair(hr, std::vector<Object>{o});
    };
    // Runs in the background only if the object itself is not asked for; a caller that passes
    // ppObject expects it to be filled on return, so the flag then has no effect.
    if ((lFlags & WBEM_FLAG_RETURN_IMMEDIATELY) && ppCallResult && !ppObject) {
      return NewCallResult(Start(work), ppCallResult);
    }
    auto [hr, objects] = work();
    if (SUCCEEDED(hr) && ppObject) {
      hr =
          MakeClassObject(objects[0].classDef, objects[0].instance, objects[0].nameSpace, ppObject);
    }
    // The call result repeats the outcome of a call that is already over, so its getters do not
    // wait.
    if (ppCallResult)
      Finished(hr, std::move(objects), ppCallResult);
    return hr;
  }

  HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    Object o;
    HRESULT hr = Call(pCtx).GetObject(Utf8(strObjectPath), lFlags, &o);
    return Deliver(pResponseHandler, hr,
                   SUCCEEDED(hr) ? std::vector<Object>{o} : std::vector<Object>{});
  }

  HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                   IWbemCallResult** ppCallResult) override {
    if (ppCallResult)
      *ppCallResult = nullptr;
    ClassDef cls;
    // A failed conversion skips the store, but its code still reaches the call result below.
    HRESULT hr = DeclarationOf(pObject, &cls);
    if (SUCCEEDED(hr))
      hr = Call(pCtx).PutClass(cls, lFlags);
    if (ppCallResult)
      Finished(hr, {}, ppCallResult);
    return hr;
  }

  HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                        IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ClassDef cls;
    HRESULT hr = DeclarationOf(pObject, &cls);
    if (SUCCEEDED(hr))
      hr = Call(pCtx).PutClass(cls, lFlags);
    return Deliver(pResponseHandler, hr, {});
  }

  HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                      IWbemCallResult** ppCallResult) override {
    return CallByName(strClass, ppCallResult, [&](const std::string& name) {
      return Call(pCtx).DeleteClass(name, lFlags);
    });
  }

  HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr || strClass == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    return Deliver(pResponseHandler, Call(pCtx).DeleteClass(Utf8(strClass), lFlags), {});
  }

  HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                          IEnumWbemClassObject** ppEnum) override {
    if (ppEnum == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    Session s = Call(pCtx);
    std::string super = Utf8(strSuperclass);
    return Enumerate(lFlags, ppEnum, [s, super, lFlags](const ObjectBatch& each) mutable {
      return s.EnumClasses(super, lFlags, each);
    });
  }

  HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                               IWbemObjectSink* pResponseHandler) override {
    std::vector<Object> list;
    HRESULT hr = Call(pCtx).EnumClasses(Utf8(strSuperclass), lFlags, &list);
    return Deliver(pResponseHandler, hr, list);
  }

  HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                      IWbemCallResult** ppCallResult) override {
    if (ppCallResult)
      *ppCallResult = nullptr;
    ClassDef cls;
    Instance inst;
    bool is_instance = false;
    // A class object is refused here, just as DeclarationOf refuses an instance for PutClass.
    if (pInst == nullptr || !ObjectModelOf(pInst, &cls, &inst, &is_instance) || !is_instance) {
      return WBEM_E_INVALID_PARAMETER;
    }
    std::string rel;
    HRESULT hr = Call(pCtx).PutInstance(inst, lFlags, &rel);
    if (ppCallResult) {
      auto pending = std::make_shared<Pending>();
      // Set before Finish, while no other thread knows this Pending. It is what GetResultString
      // gives back.
      pending->text = rel;
      pending->Finish(hr);
      NewCallResult(pending, ppCallResult);
    }
    return hr;
  }

  HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // PutInstance checks the object and runs to the end in place, so its return value is the
    // complete outcome and there is nothing to Indicate.
    return Deliver(pResponseHandler, PutInstance(pInst, lFlags, pCtx, nullptr), {});
  }

  HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemCallResult** ppCallResult) override {
    return CallByName(strObjectPath, ppCallResult, [&](const std::string& path) {
      return Call(pCtx).DeleteInstance(path, lFlags);
    });
  }

  HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr || strObjectPath == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    return Deliver(pResponseHandler, Call(pCtx).DeleteInstance(Utf8(strObjectPath), lFlags), {});
  }

  HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                             IEnumWbemClassObject** ppEnum) override {
    if (ppEnum == nullptr || strFilter == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    Session s = Call(pCtx);
    std::string cls = Utf8(strFilter);
    // The session and the strings are captured by value for the thread that Enumerate may start.
    // Results go to the callback in batches instead of being returned.
    return Enumerate(lFlags, ppEnum, [s, cls, lFlags](const ObjectBatch& each) mutable {
      return s.EnumInstances(cls, lFlags, each);
    });
  }

  HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr || strFilter == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::vector<Object> list;
    HRESULT hr = Call(pCtx).EnumInstances(Utf8(strFilter), lFlags, &list);
    return Deliver(pResponseHandler, hr, list);
  }

  HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                    IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override {
    if (ppEnum == nullptr || strQueryLanguage == nullptr || strQuery == nullptr) {
      return WBEM_E_INVALID_PARAMETER;
    }
    *ppEnum = nullptr;
    Session s = Call(pCtx);
    std::string language = Utf8(strQueryLanguage), query = Utf8(strQuery);
    return Enumerate(lFlags, ppEnum,
                     [s, language, query, lFlags](const ObjectBatch& each) mutable {
                       return s.ExecQuery(language, query, lFlags, each);
                     });
  }

  HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                         IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr || strQueryLanguage == nullptr || strQuery == nullptr) {
      return WBEM_E_INVALID_PARAMETER;
    }
    std::vector<Object> list;
    HRESULT hr = Call(pCtx).ExecQuery(Utf8(strQueryLanguage), Utf8(strQuery), lFlags, &list);
    return Deliver(pResponseHandler, hr, list);
  }

  HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                IEnumWbemClassObject** ppEnum) override {
    if (ppEnum)
      *ppEnum = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                     IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                     IWbemContext* pCtx, IWbemClassObject* pInParams,
                     IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) override {
    if (ppOutParams)
      *ppOutParams = nullptr;
    if (ppCallResult)
      *ppCallResult = nullptr;
    if (strObjectPath == nullptr || strMethodName == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // Shared rather than local, so that the parameters live as long as the work does, even on a
    // detached thread. It stays null when the caller passes no parameters.
    std::shared_ptr<Instance> in;
    if (pInParams != nullptr) {
      ClassDef cls;
      in = std::make_shared<Instance>();
      bool is_instance = false;
      if (!ObjectModelOf(pInParams, &cls, in.get(), &is_instance))
        return WBEM_E_INVALID_PARAMETER;
    }
    Session s = Call(pCtx);
    std::string path = Utf8(strObjectPath), method = Utf8(strMethodName);
    auto work = [s, path, method, lFlags, in]() mutable {
      Object out;
      HRESULT hr = s.ExecMethod(path, method, lFlags, in.get(), &out);
      std::vector<Object> list;
      // A method may succeed without output. The list is then empty, *ppOutParams stays null and
      // GetResultObject answers WBEM_E_NOT_FOUND.
      if (out.classDef)
        list.push_back(out);
      return std::make_pair(hr, std::move(list));
    };
    if ((lFlags & WBEM_FLAG_RETURN_IMMEDIATELY) && ppCallResult && !ppOutParams) {
      return NewCallResult(Start(work), ppCallResult);
    }
    auto [hr, objects] = work();
    if (SUCCEEDED(hr) && ppOutParams && !objects.empty()) {
      hr = MakeClassObject(objects[0].classDef, objects[0].instance, objects[0].nameSpace,
                           ppOutParams);
    }
    if (ppCallResult)
      Finished(hr, std::move(objects), ppCallResult);
    return hr;
  }

  HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                          IWbemContext* pCtx, IWbemClassObject* pInParams,
                          IWbemObjectSink* pResponseHandler) override {
    if (pResponseHandler == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    IWbemClassObject* out = nullptr;
    // The flag is cleared because the output must be there on return for the sink. Errors in the
    // arguments come back through hr as well and so reach the sink in SetStatus.
    HRESULT hr = ExecMethod(strObjectPath, strMethodName, lFlags & ~WBEM_FLAG_RETURN_IMMEDIATELY,
                            pCtx, pInParams, &out, nullptr);
    if (out != nullptr) {
      pResponseHandler->Indicate(1, &out);
      out->Release();
    }
    pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

 private:
  using Work = std::function<std::pair<HRESULT, std::vector<Object>>()>;

  // A synchronous call that takes a name and gives back only its outcome; the call result,
  // where one is asked for, carries that outcome too.
  template <typename F>
  static HRESULT CallByName(const BSTR name, IWbemCallResult** ppCallResult, F&& call) {
    if (ppCallResult)
      *ppCallResult = nullptr;
    if (name == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // The work runs once the name is known to be present; a null name returns earlier and leaves
    // the call result null.
    HRESULT hr = call(Utf8(name));
    if (ppCallResult)
      Finished(hr, {}, ppCallResult);
    return hr;
  }

  // A copy of the session carrying the call's context (the connection's when there is none).
  Session Call(IWbemContext* ctx) {
    // Copying keeps the context of one call from reaching others made on the same connection, and
    // lets background work go on without the Services object.
    Session s = *session_;
    if (ctx != nullptr)
      s.SetContext(ContextValues(ctx));
    return s;
  }

  static std::shared_ptr<Pending> Start(Work work) {
    auto pending = std::make_shared<Pending>();
    // The thread holds its own reference to the Pending and nobody joins it, so the caller may
    // release the call result early; the work then still runs to its end.
    std::thread([pending, work = std::move(work)]() {
      auto [hr, objects] = work();
      pending->Finish(hr, std::move(objects));
    }).detach();
    return pending;
  }

  static void Finished(HRESULT hr, std::vector<Object> objects, IWbemCallResult** out) {
    // Callers null *out before they get here, so if the call result cannot be created they are
    // left with null and the outcome of the call itself stands.
    auto pending = std::make_shared<Pending>();
    pending->Finish(hr, std::move(objects));
    NewCallResult(pending, out);
  }

  using ListWork = std::function<HRESULT(const ObjectBatch&)>;

  // Without WBEM_FLAG_RETURN_IMMEDIATELY the call returns when the results are all there.
  // With it the list fills as it arrives; once every enumerator of it is released, the rest is
  // not read, and wmid drops it.
  static HRESULT Enumerate(LONG flags, IEnumWbemClassObject** out, ListWork work) {
    auto pending = std::make_shared<Pending>();
    if (flags & WBEM_FLAG_RETURN_IMMEDIATELY) {
      // The weak reference makes the enumerators the sole owners of the list. The local pending
      // keeps it alive until NewEnumerator has taken its share.
      std::thread([list = std::weak_ptr<Pending>(pending), work = std::move(work)]() {
        HRESULT hr = work([&list](std::vector<Object>& batch) {
          std::shared_ptr<Pending> held = list.lock();
          // Locked anew for each batch, so the thread does not keep an abandoned list alive
          // between batches. Returning false asks the work to stop reading.
          if (held)
            held->Append(batch);
          return held != nullptr;
        });
        if (std::shared_ptr<Pending> held = list.lock())
          held->Complete(hr);
      }).detach();
      return NewEnumerator(pending, out);
    }
    // Runs inside this call, so capturing by reference is enough, and the list cannot be abandoned
    // halfway.
    HRESULT hr = work([&pending](std::vector<Object>& batch) {
      pending->Append(batch);
      return true;
    });
    // A failure is returned directly and no enumerator is made; in the background case above the
    // caller learns of it from the enumerator's Next or Skip.
    if (FAILED(hr))
      return hr;
    pending->Complete(hr);
    return NewEnumerator(pending, out);
  }

  // Accepts class objects of this library alone: others do not answer the private IID. Yields the
  // reduced Declaration, not the flattened definition that ObjectModelOf copies.
  static HRESULT DeclarationOf(IWbemClassObject* object, ClassDef* out) {
    if (object == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    ClassObject* mine = nullptr;
    if (FAILED(object->QueryInterface(IID_IWendrelClassObject, reinterpret_cast<void**>(&mine)))) {
      return WBEM_E_INVALID_PARAMETER;
    }
    bool is_class = !mine->IsInstance();
    if (is_class)
      *out = mine->Declaration();
    static_cast<IWbemClassObject*>(mine)->Release();
    return is_class ? WBEM_S_NO_ERROR : WBEM_E_INVALID_PARAMETER;
  }

  std::unique_ptr<Session> session_;
};

class Locator : public IWbemLocator {
 public:
  using Interfaces = InterfaceMap<Entry<IWbemLocator>>;

  // The path selects the namespace and the context is kept in the session as the default for later
  // calls. The other string arguments and the flags are not read.
  HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                        const BSTR, IWbemContext* pCtx, IWbemServices** ppNamespace) override {
    if (ppNamespace == nullptr || strNetworkResource == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    std::unique_ptr<Session> session;
    HRESULT hr = Session::Open(Utf8(strNetworkResource), ContextValues(pCtx), &session);
    if (FAILED(hr))
      return hr;
    ComObject<Services>* services = nullptr;
    hr = Make(&services);
    if (FAILED(hr))
      return hr;
    services->Init(std::move(session));
    *ppNamespace = services;
    return S_OK;
  }
};

}  // namespace

// Returns copies, so later changes to the object do not show in them. With false, the
// out-parameters are untouched.
bool ObjectModelOf(IWbemClassObject* object, ClassDef* classDef, Instance* instance,
                   bool* isInstance) {
  if (object == nullptr)
    return false;
  ClassObject* mine = nullptr;
  if (FAILED(object->QueryInterface(IID_IWendrelClassObject, reinterpret_cast<void**>(&mine)))) {
    return false;
  }
  *classDef = mine->cls();
  *isInstance = mine->IsInstance();
  // *instance is left as it was for a class object, so callers must look at *isInstance before
  // they use it.
  if (mine->IsInstance())
    *instance = *mine->inst();
  static_cast<IWbemClassObject*>(mine)->Release();
  return true;
}

// The common way to hand a model object to a COM caller, who owns the one reference in *out. The
// definition is required; a null instance produces a class object. Through Init, the instance is
// copied and the definition shared.
HRESULT MakeClassObject(std::shared_ptr<const ClassDef> classDef,
                        std::shared_ptr<const Instance> instance, const std::string& nameSpace,
                        IWbemClassObject** out) {
  if (out == nullptr || !classDef)
    return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  ComObject<ClassObject>* object = nullptr;
  HRESULT hr = ComObject<ClassObject>::CreateObject(&object);
  if (FAILED(hr))
    return hr;
  object->Init(std::move(classDef), std::move(instance), nameSpace);
  *out = object;
  return S_OK;
}

namespace {

struct ClassEntryInfo {
  const CLSID* clsid;
  const char* description;
};
// Must name the same CLSIDs as the table in DllGetClassObject: a class registered here without an
// entry there could be found in the registry but not created.
constexpr ClassEntryInfo kClasses[] = {
    {&CLSID_WbemLocator, "WBEM Locator"},
    {&CLSID_WbemAdministrativeLocator, "WBEM Administrative Locator"},
    {&CLSID_WbemContext, "WBEM Call Context"},
    {&CLSID_WbemDefPath, "WBEM Object Path Parser"},
};

}  // namespace

// Registers the classes in table order under the path of this module and stops at the first
// failure, leaving those registered before it in place.
HRESULT RegisterWmiClasses() {
  std::string module = platform::com::ThisModulePath();
  for (const ClassEntryInfo& entry : kClasses) {
    platform::com::ClassRegistration reg;
    reg.clsid = *entry.clsid;
    reg.description = entry.description;
    // Lets COM create the objects directly in either kind of apartment, so calls may come in on
    // different threads.
    reg.threading_model = "Both";
    HRESULT hr = platform::com::RegisterInprocServer(reg, module);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

}  // namespace platform::wmi

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  using namespace platform::wmi;
  // Built on the first call and kept. Both locator CLSIDs lead to the same Locator class, while
  // the path parser brings its own factory function.
  static const platform::com::ClassEntry classes[] = {
      platform::com::ClassOf<Locator>(CLSID_WbemLocator),
      platform::com::ClassOf<Locator>(CLSID_WbemAdministrativeLocator),
      platform::com::ClassOf<Context>(CLSID_WbemContext),
      {&CLSID_WbemDefPath, &CreateWbemPathFactory},
  };
  return platform::com::ModuleGetClassObject(classes, rclsid, riid, ppv);
}

// Staying loaded also matters for the detached threads of Start and Enumerate, which run this
// library's code and are not counted anywhere.
WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  // The library is linked into its users as well; it stays loaded.
  return S_FALSE;
}
