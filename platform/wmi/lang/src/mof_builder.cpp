// MOF building: classes resolved over their superclasses, instance values coerced to their
// properties' types, aliases turned into the paths of the instances they name.
#include "mof_builder.h"

#include <cstdint>
#include <utility>

#include "platform/text.h"
#include "platform/wmi/class_checks.h"
#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/status.h"
#include "qualifier_values.h"
#include "text_util.h"

namespace platform::wmi::lang::detail {

// Both parts are case-folded before they are joined, so names that differ in case alone meet in
// one entry: "Root" with "Foo" and "ROOT" with "foo" give the same key. local_, cache_,
// system_put_ and qualifier_decls_ all rely on this form.
std::string MofBuilder::Key(const std::string& nameSpace, const std::string& name) {
  return platform::FoldCase(nameSpace) + ":" + platform::FoldCase(name);
}

bool MofBuilder::Fail(HRESULT hr, std::string message, const MofDecl& decl, int line) {
  failure_->phase = kMofPhaseParsing;
  failure_->hr = hr;
  failure_->objectNum = decl.objectNum;
  failure_->file = decl.file;
  failure_->firstLine = line > 0 ? line : decl.firstLine;
  failure_->lastLine = line > 0 ? line : decl.lastLine;
  failure_->message = std::move(message);
  return false;
}

// Queues the put of a built-in class in the list of the declaration that uses it. That declaration
// appends its own operation when its build ends, so the class is put before it. system_put_ keeps
// a class from being queued twice for one namespace, and a name that is not built in is ignored.
void MofBuilder::NeedSystemClass(const std::string& nameSpace, const std::string& name,
                                 std::size_t user) {
  const ClassDef* builtin = FindSystemClassDefinition(name);
  if (builtin == nullptr || system_put_.count(Key(nameSpace, name)) != 0) {
    return;
  }
  // Bases go first; a base the target has already is not put again.
  if (!builtin->superclass.empty() && !target_.GetClass(nameSpace, builtin->superclass)) {
    // The recursion has to finish before this class is pushed below, since both go to the same
    // list: for a missing base B and a class D derived from it, ops_[user] receives B, then D.
    NeedSystemClass(nameSpace, builtin->superclass, user);
  }
  system_put_.insert(Key(nameSpace, name));
  MofOperation op;
  op.kind = MofOperation::Kind::kPutClass;
  op.nameSpace = nameSpace;
  op.classDef = *builtin;
  const MofDecl& decl = (*decls_)[user];
  op.objectNum = decl.objectNum;
  op.file = decl.file;
  op.firstLine = decl.firstLine;
  op.lastLine = decl.lastLine;
  ops_[user].push_back(std::move(op));
}

// Looks among the classes this compile has built so far, then in the cache, then in the target,
// and last among the built-in definitions. Null means the class is unknown. Misses are cached as
// well; a class built later is still found, because local_ is asked before cache_.
std::shared_ptr<const ClassDef> MofBuilder::ResolveClass(const std::string& nameSpace,
                                                         const std::string& name,
                                                         std::size_t user) {
  const std::string key = Key(nameSpace, name);
  if (auto it = local_.find(key); it != local_.end()) {
    return it->second.resolved;
  }
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    ClassEntry entry;
    // A namespace this compile creates does not exist yet; it will hold the system classes.
    const bool fresh = new_namespaces_.count(platform::FoldCase(nameSpace)) != 0;
    // With a fresh namespace the target is not asked, and the lookup falls through to the built-in
    // definitions.
    if (!fresh) {
      entry.resolved = target_.GetClass(nameSpace, name);
    }
    if (!entry.resolved && FindSystemClassDefinition(name) != nullptr) {
      // Resolve the built-in chain on its own, bases first.
      const ClassDef* builtin = FindSystemClassDefinition(name);
      std::shared_ptr<const ClassDef> super;
      if (!builtin->superclass.empty()) {
        // This call can add entries to cache_ itself, so `it` is taken anew from emplace below and
        // not reused from the earlier search.
        super = ResolveClass(nameSpace, builtin->superclass, user);
      }
      entry.resolved = std::make_shared<ClassDef>(ResolveClassDef(super.get(), *builtin));
      // Marks a class that an existing namespace lacks and that has to be put there. In a fresh
      // namespace the mark stays off, as creating the namespace brings the system classes with it.
      entry.system = !fresh;
    }
    it = cache_.emplace(key, std::move(entry)).first;
  }
  // Done on cache hits too. Repeats cost little, because NeedSystemClass returns at once for a
  // class already in system_put_.
  if (it->second.system) {
    NeedSystemClass(nameSpace, name, user);
  }
  return it->second.resolved;
}

namespace {

// Several bits can be set, and the first match names the place, so the narrower scopes are tested
// first. A reference property comes with kScopeReference and kScopeProperty and is called "a
// reference"; an association class comes with kScopeClass and kScopeAssociation and is called "an
// association".
std::string ScopeName(unsigned scopes) {
  if (scopes & kScopeParameter)
    return "a parameter";
  if (scopes & kScopeMethod)
    return "a method";
  if (scopes & kScopeReference)
    return "a reference";
  if (scopes & kScopeProperty)
    return "a property";
  if (scopes & kScopeInstance)
    return "an instance";
  if (scopes & kScopeAssociation)
    return "an association";
  if (scopes & kScopeIndication)
    return "an indication";
  return "a class";
}

// What CheckKeys refused, in words.
std::string KeyRuleText(HRESULT hr, const std::string& className) {
  if (hr == WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE) {
    return "class " + className + " cannot add a key to the keys it inherits or take one away";
  }
  if (hr == WBEM_E_CANNOT_BE_SINGLETON) {
    return "class " + className + " is a singleton and cannot have keys";
  }
  // Serves every code other than the two above, so a new kind of refusal from CheckKeys needs its
  // own branch or it will be reported as a bad key type.
  return "a key of class " + className + " cannot be a real number, an array or an embedded object";
}

}  // namespace

// Fits one qualifier to its declaration in three steps: scope, value, flavor. q arrives from
// Qualifiers with the name, the written flavor and the uncoerced value, and is changed in place.
bool MofBuilder::ApplyDeclaration(const MofQualifierNode& node,
                                  const MofQualifierDeclNode& declared, std::size_t index,
                                  unsigned scopes, Qualifier& q) {
  const MofDecl& decl = (*decls_)[index];
  // One shared bit is enough. A qualifier declared for properties alone may stand on a reference,
  // since BuildClass passes both the reference and the property bit there.
  if ((declared.scopes & scopes) == 0) {
    return Fail(kMofInvalidQualifierScope,
                "qualifier '" + node.name + "' is not allowed on " + ScopeName(scopes), decl,
                node.line);
  }
  // Qualifiers has put TRUE in q.value as a placeholder for a bare [Name]; this branch settles the
  // real value from the declared type.
  if (!node.value) {
    // [Name] alone is TRUE for a boolean and the declared default for any other type.
    if (BaseType(declared.type) == CIM_BOOLEAN && !IsArrayType(declared.type)) {
      q.value = Value::Boolean(true);
    } else if (!declared.defaultValue.IsNull()) {
      q.value = declared.defaultValue;
    } else {
      return Fail(
          kMofTypeMismatch,
          "qualifier '" + node.name + "' of type " + CimTypeName(declared.type) + " needs a value",
          decl, node.line);
    }
  } else if (!q.value.IsNull()) {
    // A written NULL does not reach this point and stays Null whatever the declared type. For an
    // array type, a single 5 becomes {5} before coercion, so that QualifierValue is given an
    // array.
    if (IsArrayType(declared.type) && !q.value.IsArray()) {
      q.value = Value::MakeArray({q.value});  // one value for an array qualifier
    }
    auto coerced = QualifierValue(q.value, declared.type);
    if (!coerced) {
      return Fail(kMofTypeMismatch,
                  "the value of qualifier '" + node.name + "' does not fit its type " +
                      CimTypeName(declared.type),
                  decl, node.line);
    }
    q.value = std::move(*coerced);
  }
  // Written flavors win as a whole; they are not merged with the declared ones.
  if (!node.flavorGiven) {
    q.flavor = declared.flavor;
  }
  return true;
}

// Finds the declaration that governs a qualifier: first one from this compile, then one stored in
// the target namespace. Null means undeclared. The pointer leads into the declarations given to
// Build or into stored_decls_, so the caller does not own it.
const MofQualifierDeclNode* MofBuilder::Declaration(const std::string& nameSpace,
                                                    const std::string& name) {
  if (auto it = qualifier_decls_.find(Key(nameSpace, name)); it != qualifier_decls_.end()) {
    return it->second;
  }
  const std::string ns = platform::FoldCase(nameSpace);
  if (new_namespaces_.count(ns) != 0) {
    return nullptr;  // made by this compile: it holds nothing yet
  }
  auto stored = stored_decls_.find(ns);
  if (stored == stored_decls_.end()) {
    // The entry is made before the target is read, so a namespace without declarations is
    // remembered as empty and is not queried again for each qualifier.
    stored = stored_decls_.emplace(ns, decltype(stored_decls_)::mapped_type{}).first;
    for (const Instance& instance : target_.QualifierDeclarations(nameSpace)) {
      // A stored instance that does not read back as a declaration is passed over, and its
      // qualifier then counts as undeclared.
      if (auto declaration = QualifierDeclarationFrom(instance)) {
        stored->second[platform::FoldCase(declaration->name)] = std::move(declaration);
      }
    }
  }
  auto it = stored->second.find(platform::FoldCase(name));
  return it == stored->second.end() ? nullptr : it->second.get();
}

// Refuses an own qualifier only if the inherited one propagates to derived classes, is marked not
// overridable and has another value. Repeating a fixed qualifier with the same value passes, and
// so does leaving it out, since the loop runs over the own list.
bool MofBuilder::KeepsFixedQualifiers(const QualifierList& inherited, const QualifierList& own,
                                      const std::string& what, std::size_t index) {
  for (const Qualifier& q : own.items()) {
    const Qualifier* fixed = inherited.Find(q.name);
    if (fixed != nullptr && (fixed->flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) &&
        (fixed->flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) && !(fixed->value == q.value)) {
      return Fail(kWbemOverrideNotAllowed,
                  "qualifier '" + q.name + "' of " + what + " cannot be overridden",
                  (*decls_)[index]);
    }
  }
  return true;
}

// Turns the written qualifiers into stored ones, working out the raw value first and then checking
// it against the declaration in the namespace, or the standard type if there is none. It stops at
// the first failure, which can leave out partly filled.
bool MofBuilder::Qualifiers(const std::vector<MofQualifierNode>& nodes, std::size_t index,
                            unsigned scopes, QualifierList& out) {
  const MofDecl& decl = (*decls_)[index];
  for (const MofQualifierNode& node : nodes) {
    Qualifier q;
    q.name = node.name;
    q.flavor = node.flavor;
    if (NameEquals(q.name, "abstract")) {
      // An abstract class does not make its subclasses abstract.
      q.flavor &= ~WBEM_FLAVOR_MASK_PROPAGATION;
    }
    const MofQualifierDeclNode* declared = Declaration(decl.nameSpace, node.name);
    if (!node.value) {
      q.value = Value::Boolean(true);
    } else if (node.value->kind == MofValueNode::Kind::kArray) {
      Value::Array items;
      for (const MofValueNode& e : node.value->elements) {
        // NULL is refused inside an array, though a lone NULL is accepted below as the qualifier's
        // value. Nested arrays, aliases and embedded instances are refused in both places.
        if (e.kind != MofValueNode::Kind::kConstant || e.constant.IsNull()) {
          return Fail(kMofInvalidValue,
                      "qualifier '" + node.name + "' holds a value that is not a constant",
                      (*decls_)[index], node.line);
        }
        items.push_back(e.constant);
      }
      q.value = Value::MakeArray(std::move(items));
    } else if (node.value->kind == MofValueNode::Kind::kConstant) {
      q.value = node.value->constant;
    } else {
      return Fail(kMofInvalidValue,
                  "qualifier '" + node.name + "' holds a value that is not a constant",
                  (*decls_)[index], node.line);
    }
    // A declaration takes precedence over the standard type. Without one, the value is only tested
    // against the standard type: the converted result is dropped and the value is kept as written.
    // A bare [Name] skips that test.
    if (declared != nullptr) {
      if (!ApplyDeclaration(node, *declared, index, scopes, q)) {
        return false;
      }
    } else if (const CimType known = StandardQualifierType(node.name);
               known != CIM_EMPTY && node.value && !QualifierValue(q.value, known)) {
      return Fail(
          kMofTypeMismatch,
          "the value of qualifier '" + node.name + "' does not fit its type " + CimTypeName(known),
          decl, node.line);
    }
    out.Set(std::move(q));
  }
  return true;
}

// Works out the path of an alias on first use and keeps it in its entry. Only the keys of the
// named instance are evaluated, so two instances may refer to each other through ordinary
// properties, in either order in the text.
bool MofBuilder::AliasPath(const std::string& alias, const std::string& fromNamespace,
                           std::size_t index, int line, std::string& out) {
  auto it = aliases_.find(alias);
  if (it == aliases_.end()) {
    return Fail(kMofUndefinedAlias, "alias " + alias + " is not defined", (*decls_)[index], line);
  }
  // The reference stays good through the recursion below, because aliases_ gets its entries in
  // Build's first loop and none are added afterwards.
  AliasEntry& entry = it->second;
  if (!entry.done) {
    // Being here while busy means the alias was reached from its own keys. If a key of $A is $B
    // and a key of $B is $A, resolving $A enters $B, comes back to $A and fails here instead of
    // recursing without end.
    if (entry.busy) {
      return Fail(kMofUndefinedAlias, "alias " + alias + " refers to itself through its keys",
                  (*decls_)[index], line);
    }
    entry.busy = true;
    const MofDecl& target = (*decls_)[entry.decl];
    Instance keys;
    std::shared_ptr<const ClassDef> cls;
    // Runs under the declaration that defines the alias, not the one that uses it, so errors in
    // its values are reported there and its class is resolved in its own namespace.
    if (!InstanceFrom(*target.instanceNode, target.nameSpace, /*keys_only=*/true, false, entry.decl,
                      keys, cls)) {
      // busy stays set on this way out; the failure ends the whole build, so the entry is not
      // asked again.
      return false;
    }
    auto path = MakeInstancePath(keys, *cls);
    if (!path) {
      return Fail(kWbemIllegalNull, "the instance of alias " + alias + " has no key values", target,
                  target.firstLine);
    }
    entry.relPath = FormatRelPath(*path);
    entry.nameSpace = target.nameSpace;
    entry.busy = false;
    entry.done = true;
  }
  // The entry holds the relative path, and the prefix is added per use. From the same namespace
  // the relative path is enough; from another one, an instance in root\b gets \\.\root\b: in front
  // of it.
  if (NameEquals(entry.nameSpace, fromNamespace)) {
    out = entry.relPath;
  } else {
    out = "\\\\.\\" + entry.nameSpace + ":" + entry.relPath;
  }
  return true;
}

// Converts a written value to the given CIM type, calling itself for array elements and
// InstanceFrom for embedded objects. The text in `what` serves only to name the value in error
// messages. On failure, failure_ is already filled and the caller just returns false.
bool MofBuilder::ValueFrom(const MofValueNode& node, CimType type, const std::string& nameSpace,
                           std::size_t index, const std::string& what, Value& out) {
  const MofDecl& decl = (*decls_)[index];
  auto mismatch = [&](const std::string& detail) {
    return Fail(kMofTypeMismatch,
                "the value of " + what + " does not fit its type " + CimTypeName(type) +
                    (detail.empty() ? "" : ": " + detail),
                decl, node.line);
  };
  switch (node.kind) {
    case MofValueNode::Kind::kConstant: {
      // Tested before the array check, so NULL is accepted for every type, arrays included.
      if (node.constant.IsNull()) {
        out = Value::Null();
        return true;
      }
      if (IsArrayType(type)) {
        return mismatch("an array is expected");
      }
      // Stricter than leaving it to CoerceValue: a constant of another kind, such as the number 1,
      // is refused for a boolean before any conversion is tried.
      if (type == CIM_BOOLEAN && node.constant.kind() != Value::Kind::kBoolean) {
        return mismatch("a boolean is TRUE or FALSE");
      }
      auto coerced = CoerceValue(node.constant, type);
      if (!coerced) {
        return mismatch("");
      }
      out = std::move(*coerced);
      return true;
    }
    case MofValueNode::Kind::kAlias: {
      // An array of references still accepts aliases: the array case below passes each element
      // here with the base type, which is no longer an array.
      if (BaseType(type) != CIM_REFERENCE || IsArrayType(type)) {
        return mismatch("an alias stands for a reference");
      }
      std::string path;
      if (!AliasPath(node.alias, nameSpace, index, node.line, path)) {
        return false;
      }
      out = Value::String(std::move(path));
      return true;
    }
    case MofValueNode::Kind::kArray: {
      if (!IsArrayType(type)) {
        return mismatch("a single value is expected");
      }
      Value::Array items;
      for (const MofValueNode& e : node.elements) {
        // The check has to be made here, because the recursive call would accept a NULL element as
        // a valid value.
        if (e.kind == MofValueNode::Kind::kConstant && e.constant.IsNull()) {
          return mismatch("NULL cannot be an array element");
        }
        Value item;
        // Elements are converted to the base type, which also rules out nesting: in {1, {2}} the
        // inner {2} meets a type that is not an array and fails as a single value is expected.
        if (!ValueFrom(e, BaseType(type), nameSpace, index, what, item)) {
          return false;
        }
        items.push_back(std::move(item));
      }
      out = Value::MakeArray(std::move(items));
      return true;
    }
    case MofValueNode::Kind::kInstance: {
      if (BaseType(type) != CIM_OBJECT || IsArrayType(type)) {
        return mismatch("an embedded instance needs an object property");
      }
      auto embedded = std::make_shared<Instance>();
      std::shared_ptr<const ClassDef> cls;
      // The embedded object is resolved in the namespace of the instance around it. With the
      // embedded flag set it may leave its keys without values.
      if (!InstanceFrom(*node.instance, nameSpace, false, /*embedded=*/true, index, *embedded,
                        cls)) {
        return false;
      }
      out = Value::EmbeddedInstance(std::move(embedded));
      return true;
    }
  }
  return mismatch("");
}

// Builds an instance for three callers: BuildInstance wants all of it, AliasPath only the keys,
// and ValueFrom an embedded object. cls is handed back as well, since a path cannot be made from
// the instance without its class.
bool MofBuilder::InstanceFrom(const MofInstanceNode& node, const std::string& nameSpace,
                              bool keys_only, bool embedded, std::size_t index, Instance& out,
                              std::shared_ptr<const ClassDef>& cls) {
  const MofDecl& decl = (*decls_)[index];
  cls = ResolveClass(nameSpace, node.className, index);
  if (!cls) {
    return Fail(kWbemInvalidClass,
                "class " + node.className + " is not defined in namespace " + nameSpace, decl,
                node.line);
  }
  if (cls->IsAbstract()) {
    return Fail(kWbemInvalidClass, "class " + cls->name + " is abstract and has no instances", decl,
                node.line);
  }
  out = Instance{};
  // The class's own spelling is stored, not the one in the text; property names below are treated
  // the same way.
  out.className = cls->name;
  // In a keys-only pass qualifiers are left out, as a path does not need them. They are checked
  // when BuildInstance handles the same declaration.
  if (!keys_only &&
      !Qualifiers(node.qualifiers, index, kScopeInstance | kScopeClass, out.qualifiers)) {
    return false;
  }
  for (const MofPropertyValueNode& pv : node.values) {
    // Comes before the keys-only skip, so a misspelt property is reported even while an alias is
    // being resolved.
    const PropertyDef* prop = cls->FindProperty(pv.name);
    if (prop == nullptr) {
      return Fail(kMofUnknownProperty, "class " + cls->name + " has no property " + pv.name, decl,
                  pv.line);
    }
    // Skipping before ValueFrom is what keeps aliases in ordinary properties from being followed,
    // and so from looking like a cycle in AliasPath.
    if (keys_only && !prop->IsKey()) {
      continue;
    }
    Value value;
    if (!ValueFrom(pv.value, prop->type, nameSpace, index, "property " + prop->name, value)) {
      return false;
    }
    // Only the properties written in the text are stored; class defaults are not copied in.
    out.values.push_back(PropertyValue{prop->name, std::move(value)});
  }
  // An instance that stands on its own must be identifiable, unless its class is a singleton. A
  // key that is absent or written as NULL is accepted if the class gives it a default.
  if (!embedded && !cls->IsSingleton()) {
    for (const PropertyDef* key : cls->KeyProperties()) {
      const Value* v = out.Find(key->name);
      if ((v == nullptr || v->IsNull()) && key->defaultValue.IsNull()) {
        return Fail(kWbemIllegalNull,
                    "key property " + key->name + " of class " + cls->name + " has no value", decl,
                    node.line);
      }
    }
  }
  return true;
}

// Builds two forms of the class. def holds just what the declaration says and goes into the
// operation; the resolved form, merged with the superclass, goes into local_ for the declarations
// that follow. Any failure returns before either is recorded.
bool MofBuilder::BuildClass(std::size_t index) {
  const MofDecl& decl = (*decls_)[index];
  const MofClassNode& node = *decl.classNode;
  ClassDef def;
  def.name = node.name;
  def.superclass = node.superclass;
  unsigned class_scopes = kScopeClass;
  // Runs ahead of Qualifiers because it decides the scopes that call checks against. [Association]
  // and [Association(TRUE)] add the association scope, so qualifiers limited to associations are
  // allowed on the class; [Association(FALSE)] does not.
  for (const MofQualifierNode& q : node.qualifiers) {
    const bool set = !q.value || (q.value->kind == MofValueNode::Kind::kConstant &&
                                  q.value->constant.kind() == Value::Kind::kBoolean &&
                                  q.value->constant.AsBoolean());
    if (set && NameEquals(q.name, "association")) {
      class_scopes |= kScopeAssociation;
    } else if (set && NameEquals(q.name, "indication")) {
      class_scopes |= kScopeIndication;
    }
  }
  if (!Qualifiers(node.qualifiers, index, class_scopes, def.qualifiers)) {
    return false;
  }
  std::shared_ptr<const ClassDef> super;
  if (!node.superclass.empty()) {
    // Compared by name, because ResolveClass could find an older class of the same name in the
    // target and accept it as the superclass.
    if (NameEquals(node.superclass, node.name)) {
      return Fail(kWbemInvalidSuperclass, "class " + node.name + " cannot derive from itself",
                  decl);
    }
    // Classes are built in the order of their declarations, so a superclass from the same compile
    // has to be declared earlier; otherwise it must be in the target or built in.
    super = ResolveClass(decl.nameSpace, node.superclass, index);
    if (!super) {
      return Fail(kWbemInvalidSuperclass,
                  "superclass " + node.superclass + " of class " + node.name +
                      " is not defined in namespace " + decl.nameSpace,
                  decl);
    }
    if (!KeepsFixedQualifiers(super->qualifiers, def.qualifiers, "class " + node.name, index)) {
      return false;
    }
  }
  for (const MofFeatureNode& f : node.properties) {
    PropertyDef p;
    p.name = f.name;
    p.type = f.type;
    p.refClass = f.refClass;
    // A reference is a property too: qualifiers of either scope may stand on it.
    const unsigned scopes =
        f.type == CIM_REFERENCE ? (kScopeReference | kScopeProperty) : kScopeProperty;
    if (!Qualifiers(f.qualifiers, index, scopes, p.qualifiers)) {
      return false;
    }
    if (f.init &&
        !ValueFrom(*f.init, f.type, decl.nameSpace, index, "property " + f.name, p.defaultValue)) {
      return false;
    }
    def.properties.push_back(std::move(p));
  }
  // The keys first: a changed key is refused as such, whether or not the namespace declares
  // the Key qualifier with DisableOverride.
  if (const HRESULT keys = CheckKeys(super.get(), def, ResolveClassDef(super.get(), def));
      FAILED(keys)) {
    return Fail(keys, KeyRuleText(keys, def.name), decl);
  }
  // Concerns properties that redeclare an inherited one. A new property, or a class without a
  // superclass, has nothing to compare with.
  for (const PropertyDef& p : def.properties) {
    if (const PropertyDef* inherited = super ? super->FindProperty(p.name) : nullptr;
        inherited != nullptr &&
        !KeepsFixedQualifiers(inherited->qualifiers, p.qualifiers, "property " + p.name, index)) {
      return false;
    }
  }
  for (const MofMethodNode& m : node.methods) {
    MethodDef method;
    method.name = m.name;
    method.returnType = m.returnType;
    if (!Qualifiers(m.qualifiers, index, kScopeMethod, method.qualifiers)) {
      return false;
    }
    // Each parameter's ID is its place in the declaration, unless it gives one: the two
    // signatures keep the in- and out-parameters apart, the IDs keep their order.
    std::int64_t position = 0;
    for (const MofFeatureNode& f : m.parameters) {
      PropertyDef p;
      p.name = f.name;
      p.type = f.type;
      p.refClass = f.refClass;
      if (!Qualifiers(f.qualifiers, index, kScopeParameter, p.qualifiers)) {
        return false;
      }
      // The position advances for every parameter, including those with an ID of their own: for a,
      // b with ID(7) and c, the IDs are 0, 7 and 2.
      if (p.qualifiers.Find("ID") == nullptr) {
        p.qualifiers.Set({"ID", Value::Signed(position), kDefaultFlavor});
      }
      ++position;
      if (f.init && !ValueFrom(*f.init, f.type, decl.nameSpace, index, "parameter " + f.name,
                               p.defaultValue)) {
        return false;
      }
      bool in = p.qualifiers.IsTrue("in");
      const bool out = p.qualifiers.IsTrue("out");
      // An explicit [In(FALSE)] counts as a stated direction, so the namespace default is not
      // applied over it and the parameter is refused below unless it is an output.
      if (!in && !out && p.qualifiers.Find("in") == nullptr) {
        // A namespace that declares In with a default of TRUE makes a parameter that names
        // no direction an input; it is stored with its [In], so that it reads back as one.
        const MofQualifierDeclNode* declared = Declaration(decl.nameSpace, "In");
        if (declared != nullptr && (declared->scopes & kScopeParameter) != 0 &&
            declared->type == CIM_BOOLEAN && declared->defaultValue == Value::Boolean(true)) {
          p.qualifiers.Set({declared->name, Value::Boolean(true), declared->flavor});
          in = true;
        }
      }
      if (!in && !out) {
        return Fail(kMofInvalidParameter,
                    "parameter " + f.name + " of method " + m.name + " is neither [in] nor [out]",
                    decl, f.line);
      }
      if (out && NameEquals(f.name, "ReturnValue")) {
        return Fail(kMofInvalidParameter,
                    "ReturnValue is the method's result and cannot be a parameter", decl, f.line);
      }
      // An [in, out] parameter goes into both signatures. The copy for inParams must come first,
      // since the second push moves p away.
      if (in) {
        method.inParams.push_back(p);
      }
      if (out) {
        method.outParams.push_back(std::move(p));
      }
    }
    def.methods.push_back(std::move(method));
  }
  ClassEntry entry;
  // Has to precede the move of def into the operation. From here on ResolveClass finds this class
  // ahead of any version in the target.
  entry.resolved = std::make_shared<ClassDef>(ResolveClassDef(super.get(), def));
  local_[Key(decl.nameSpace, def.name)] = std::move(entry);

  MofOperation op;
  op.kind = MofOperation::Kind::kPutClass;
  op.nameSpace = decl.nameSpace;
  op.classDef = std::move(def);
  op.flags = decl.flags;
  op.objectNum = decl.objectNum;
  op.file = decl.file;
  op.firstLine = decl.firstLine;
  op.lastLine = decl.lastLine;
  ops_[index].push_back(std::move(op));
  return true;
}

// Builds the full instance, then chooses the operation: a __NAMESPACE instance becomes the
// creation of a namespace, any other an ordinary put. If no path can be made, relPath stays empty.
bool MofBuilder::BuildInstance(std::size_t index) {
  const MofDecl& decl = (*decls_)[index];
  Instance instance;
  std::shared_ptr<const ClassDef> cls;
  if (!InstanceFrom(*decl.instanceNode, decl.nameSpace, false, false, index, instance, cls)) {
    return false;
  }
  MofOperation op;
  op.nameSpace = decl.nameSpace;
  op.flags = decl.flags;
  op.objectNum = decl.objectNum;
  op.file = decl.file;
  op.firstLine = decl.firstLine;
  op.lastLine = decl.lastLine;
  if (auto path = MakeInstancePath(instance, *cls)) {
    op.relPath = FormatRelPath(*path);
  }
  if (NameEquals(cls->name, kQualifierDeclarationClass)) {
    // Stored as it stands, it has to read back as a declaration a compile can use.
    std::string reason;
    if (const HRESULT hr = CheckQualifierDeclaration(instance, &reason); FAILED(hr)) {
      return Fail(hr, "the instance of " + cls->name + " declares no qualifier: " + reason, decl);
    }
  }
  if (NameEquals(cls->name, "__NAMESPACE")) {
    const Value* name = instance.Find("Name");
    if (name == nullptr || name->kind() != Value::Kind::kString || !IsName(name->AsString())) {
      return Fail(kMofInvalidNamespace, "the Name of a __NAMESPACE instance must be a plain name",
                  decl);
    }
    op.kind = MofOperation::Kind::kCreateNamespace;
    // Copied out while `name` still points into the instance, which is moved into the operation
    // just below.
    op.name = name->AsString();
  } else {
    op.kind = MofOperation::Kind::kPutInstance;
  }
  op.instance = std::move(instance);
  ops_[index].push_back(std::move(op));
  return true;
}

// Has no failure to report: if the class cannot be resolved, the operation is queued all the same
// with an empty relPath.
void MofBuilder::BuildQualifierDeclaration(std::size_t index) {
  const MofDecl& decl = (*decls_)[index];
  const std::string class_name(kQualifierDeclarationClass);
  // A target that lacks the class is given it first.
  auto cls = ResolveClass(decl.nameSpace, class_name, index);
  MofOperation op;
  op.kind = MofOperation::Kind::kPutQualifier;
  op.nameSpace = decl.nameSpace;
  op.name = decl.qualifierNode->name;
  op.instance = QualifierDeclarationInstance(*decl.qualifierNode);
  if (cls) {
    if (auto path = MakeInstancePath(op.instance, *cls)) {
      op.relPath = FormatRelPath(*path);
    }
  }
  op.objectNum = decl.objectNum;
  op.file = decl.file;
  op.firstLine = decl.firstLine;
  op.lastLine = decl.lastLine;
  ops_[index].push_back(std::move(op));
}

// Gathers aliases, new namespaces and qualifier declarations first, as the building steps look
// them up, then builds classes and after them the rest. decls must stay alive during the call,
// since pointers into it are kept. Only ops_ is reset here, so a second call on the same builder
// would still see the aliases and classes of the first. On failure ops is left as it was.
bool MofBuilder::Build(const std::vector<MofDecl>& decls, std::vector<MofOperation>& ops,
                       MofFailure& failure) {
  decls_ = &decls;
  failure_ = &failure;
  ops_.assign(decls.size(), {});
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const MofDecl& decl = decls[i];
    if (decl.kind == MofDecl::Kind::kInstance && !decl.instanceNode->alias.empty()) {
      AliasEntry entry;
      entry.decl = i;
      // emplace leaves an existing entry alone and reports it, which is how a second definition is
      // noticed.
      if (!aliases_.emplace(decl.instanceNode->alias, entry).second) {
        return Fail(kMofDuplicate, "alias " + decl.instanceNode->alias + " defined twice", decl);
      }
    }
  }
  for (const MofDecl& decl : decls) {
    if (decl.kind != MofDecl::Kind::kInstance ||
        !NameEquals(decl.instanceNode->className, "__NAMESPACE")) {
      continue;
    }
    // A namespace counts as new if the target has no __NAMESPACE class in it: for Name "Sub"
    // declared in root, root\Sub is asked. A Name that is not a string constant is passed over
    // here and refused later by BuildInstance.
    for (const MofPropertyValueNode& pv : decl.instanceNode->values) {
      if (NameEquals(pv.name, "Name") && pv.value.kind == MofValueNode::Kind::kConstant &&
          pv.value.constant.kind() == Value::Kind::kString &&
          !target_.GetClass(decl.nameSpace + "\\" + pv.value.constant.AsString(), "__NAMESPACE")) {
        new_namespaces_.insert(
            platform::FoldCase(decl.nameSpace + "\\" + pv.value.constant.AsString()));
      }
    }
  }
  // Qualifier declarations hold for the whole compile in their namespace; a later one of the
  // same name replaces an earlier one.
  for (const MofDecl& decl : decls) {
    if (decl.kind == MofDecl::Kind::kQualifierDecl) {
      qualifier_decls_[Key(decl.nameSpace, decl.qualifierNode->name)] = decl.qualifierNode.get();
    }
  }
  // Classes first, so that an instance can use a class declared anywhere in the compile; the
  // operations still run in file order.
  for (std::size_t i = 0; i < decls.size(); ++i) {
    if (decls[i].kind == MofDecl::Kind::kClass && !BuildClass(i)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const MofDecl& decl = decls[i];
    if (decl.kind == MofDecl::Kind::kInstance) {
      if (!BuildInstance(i)) {
        return false;
      }
    } else if (decl.kind == MofDecl::Kind::kQualifierDecl) {
      BuildQualifierDeclaration(i);
    } else if (decl.kind == MofDecl::Kind::kDeleteClass) {
      // Only queued: local_ and cache_ are not changed, so other declarations still resolve the
      // class while building. Whether it has to exist is passed on in mustExist.
      MofOperation op;
      op.kind = MofOperation::Kind::kDeleteClass;
      op.nameSpace = decl.nameSpace;
      op.name = decl.deleteName;
      op.mustExist = decl.deleteMustExist;
      op.objectNum = decl.objectNum;
      op.file = decl.file;
      op.firstLine = decl.firstLine;
      op.lastLine = decl.lastLine;
      ops_[i].push_back(std::move(op));
    }
  }
  // Joins the lists by declaration index, which restores the order of the declarations whatever
  // order they were built in. With lists {A}, {S, B} and {C}, where S is a system class B needs,
  // the result is A, S, B, C.
  ops.clear();
  for (auto& list : ops_) {
    for (auto& op : list) {
      ops.push_back(std::move(op));
    }
  }
  return true;
}

}  // namespace platform::wmi::lang::detail
