// MOF text of classes and instances.
#include "mof_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace platform::wmi {
namespace {

// Builds the text of a class or an instance as strings that each caller joins into its own.
// ClassMofText writes the class qualifiers and head, then properties, then methods;
// InstanceMofText hands the whole job to InstanceBody. MofValue and InstanceBody call each other,
// because a value can hold an instance whose own values are written the same way. The indent is
// passed down as a string and grows with each nested instance, and no state is kept between calls.
std::string InstanceBody(const ClassDef* cls, const Instance& instance, const std::string& indent);

std::string MofValue(const Value& v, const std::string& indent) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kString:
      return MofStringLiteral(v.AsString());
    case Value::Kind::kArray: {
      std::string out = "{";
      // The separator goes before each element but the first, so three numbers give {1, 2, 3} and
      // an empty array gives {}.
      for (std::size_t i = 0; i < v.AsArray().size(); ++i)
        out += (i ? ", " : "") + MofValue(v.AsArray()[i], indent);
      return out + "}";
    }
    case Value::Kind::kObject: {
      const Value::Object& o = v.AsObject();
      // An object value can lack its instance, and is then written like a null value.
      if (!o.instance)
        return "NULL";
      // No class is at hand for an embedded instance, so its values come in the order they are
      // stored. The caller's indent is already that of the value line, so in a top-level instance
      // the embedded braces stand at two tabs and the embedded values at three.
      return InstanceBody(nullptr, *o.instance, indent + "\t");
    }
    default:
      return ValueToText(v);
  }
}

// Flavor words for what differs from the MOF default (ToInstance, ToSubclass, overridable).
std::string FlavorText(Flavor flavor) {
  std::string out;
  // The first word brings the colon and later ones a space: no propagation plus no override gives
  // " : Restricted DisableOverride". With nothing to add the result stays empty, without a colon.
  auto add = [&](const char* word) {
    out += out.empty() ? std::string(" : ") + word : std::string(" ") + word;
  };
  const bool to_instance = (flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) != 0;
  const bool to_subclass = (flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0;
  // One word stands for both missing propagations, so the two NotTo words never appear together.
  if (!to_instance && !to_subclass) {
    add("Restricted");
  } else {
    if (!to_subclass)
      add("NotToSubclass");
    if (!to_instance)
      add("NotToInstance");
  }
  if (flavor & WBEM_FLAVOR_NOT_OVERRIDABLE)
    add("DisableOverride");
  if (flavor & WBEM_FLAVOR_AMENDED)
    add("Amended");
  return out;
}

// The result ends with its own separator, and an empty list gives an empty string, so callers can
// put it in front of a declaration without a test. The indent after the newline is for the line
// that follows; the line of the bracket itself is indented by the caller.
std::string QualifierText(const QualifierList& list, const std::string& indent, bool newline) {
  if (list.empty())
    return "";
  std::string out = "[";
  bool first = true;
  for (const Qualifier& q : list.items()) {
    out += first ? "" : ", ";
    first = false;
    out += q.name;
    // An array brings its own braces and takes no parentheses. A boolean that is true is written
    // as the bare name, while false must be spelled out, or it would read as true.
    if (q.value.IsArray()) {
      out += MofValue(q.value, indent);
    } else if (!(q.value.kind() == Value::Kind::kBoolean && q.value.AsBoolean())) {
      out += "(" + MofValue(q.value, indent) + ")";
    }
    out += FlavorText(q.flavor);
  }
  return out + "]" + (newline ? "\n" + indent : " ");
}

std::string TypeText(const PropertyDef& p) {
  // A reference that names no class is written as "object ref".
  if (BaseType(p.type) == CIM_REFERENCE)
    return (p.refClass.empty() ? std::string("object") : p.refClass) + " ref";
  return CimTypeName(p.type);
}

// Serves both properties and method parameters. The qualifiers come apart from the definition
// because MethodText passes a changed copy of them.
std::string FeatureText(const PropertyDef& p, const QualifierList& qualifiers) {
  std::string out = QualifierText(qualifiers, "", false) + TypeText(p) + " " + p.name;
  if (IsArrayType(p.type))
    out += "[]";
  // A null default is left out, so it reads the same as having no default.
  if (!p.defaultValue.IsNull())
    out += " = " + MofValue(p.defaultValue, "\t");
  return out;
}

std::string MethodText(const MethodDef& m) {
  std::string out = "\t" + QualifierText(m.qualifiers, "\t", true);
  out += (m.returnType == CIM_EMPTY ? std::string("void") : CimTypeName(m.returnType)) + " " +
         m.name + "(";
  // Each parameter once, with [in] and [out] as it has them, in the order of its ID (the
  // position the compiler gives it); without IDs the in-parameters, then the out-parameters
  // that are not also in. The ID itself is not shown: the order says it.
  struct Param {
    const PropertyDef* def;
    bool in;
    bool out;
  };
  // The entries point into the method's own parameter lists, which must stay unchanged while this
  // vector is in use.
  std::vector<Param> params;
  for (const PropertyDef& p : m.inParams)
    params.push_back({&p, true, false});
  for (const PropertyDef& o : m.outParams) {
    // A parameter found in both lists keeps the definition of the in side, including its type and
    // qualifiers. With A and B in, and B and C out, the result is A in, B in and out, C out.
    auto same = std::find_if(params.begin(), params.end(),
                             [&](const Param& p) { return NameEquals(p.def->name, o.name); });
    if (same != params.end())
      same->out = true;
    else
      params.push_back({&o, false, true});
  }
  // An ID counts only as a signed number, or as an unsigned one that fits the signed range;
  // otherwise the parameter is treated as having none.
  auto id_of = [](const Param& p) -> std::optional<std::int64_t> {
    const Qualifier* id = p.def->qualifiers.Find("ID");
    if (id == nullptr)
      return std::nullopt;
    if (id->value.kind() == Value::Kind::kSigned)
      return id->value.AsSigned();
    if (id->value.kind() == Value::Kind::kUnsigned && id->value.AsUnsigned() <= INT64_MAX)
      return static_cast<std::int64_t>(id->value.AsUnsigned());
    return std::nullopt;
  };
  // One parameter without a usable ID keeps the collected order for the whole list. The test also
  // guarantees that the comparison below never dereferences an empty optional.
  if (std::all_of(params.begin(), params.end(),
                  [&](const Param& p) { return id_of(p).has_value(); })) {
    // Stable, so parameters with equal IDs stay in the order they were collected.
    std::stable_sort(params.begin(), params.end(),
                     [&](const Param& a, const Param& b) { return *id_of(a) < *id_of(b); });
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Works on a copy, since the definition belongs to the caller's class and must keep its ID.
    QualifierList qualifiers = p.def->qualifiers;
    qualifiers.Remove("ID");
    // Added only when missing, so that a qualifier already there keeps its own value and flavor.
    if (p.in && !qualifiers.Find("in"))
      qualifiers.Set({"in", Value::Boolean(true), kDefaultFlavor});
    if (p.out && !qualifiers.Find("out"))
      qualifiers.Set({"out", Value::Boolean(true), kDefaultFlavor});
    out += (i ? ", " : "") + FeatureText(*p.def, qualifiers);
  }
  return out + ");\n";
}

std::string InstanceBody(const ClassDef* cls, const Instance& instance, const std::string& indent) {
  std::string out = QualifierText(instance.qualifiers, indent, true) + "instance of " +
                    instance.className + "\n" + indent + "{\n";
  auto value_line = [&](const std::string& name, const Value& v) {
    out += indent + "\t" + name + " = " + MofValue(v, indent + "\t") + ";\n";
  };
  // With a class, its properties set the order, and a value whose name is not among them is not
  // written. Missing and null values are skipped in either branch.
  if (cls != nullptr) {
    for (const PropertyDef& p : cls->properties) {
      const Value* v = instance.Find(p.name);
      if (v != nullptr && !v->IsNull())
        value_line(p.name, *v);
    }
  } else {
    for (const PropertyValue& v : instance.values) {
      if (!v.value.IsNull())
        value_line(v.name, v.value);
    }
  }
  // No semicolon here: for an embedded instance the value line adds it, for a top-level one
  // InstanceMofText does.
  return out + indent + "}";
}

}  // namespace

std::string ClassMofText(const ClassDef& declaration) {
  std::string out = QualifierText(declaration.qualifiers, "", true) + "class " + declaration.name;
  if (!declaration.superclass.empty())
    out += " : " + declaration.superclass;
  out += "\n{\n";
  for (const PropertyDef& p : declaration.properties)
    out += "\t" + FeatureText(p, p.qualifiers) + ";\n";
  for (const MethodDef& m : declaration.methods)
    out += MethodText(m);
  return out + "};\n";
}

std::string InstanceMofText(const ClassDef& cls, const Instance& instance) {
  return InstanceBody(&cls, instance, "") + ";\n";
}

}  // namespace platform::wmi
