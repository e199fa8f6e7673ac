// MOF text of classes and instances.
#include "mof_text.h"

#include <cstdio>

namespace platform::wmi {
namespace {

std::string MofString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string InstanceBody(const ClassDef* cls, const Instance& instance, const std::string& indent);

std::string MofValue(const Value& v, const std::string& indent) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kString:
      return MofString(v.AsString());
    case Value::Kind::kArray: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.AsArray().size(); ++i)
        out += (i ? ", " : "") + MofValue(v.AsArray()[i], indent);
      return out + "}";
    }
    case Value::Kind::kObject: {
      const Value::Object& o = v.AsObject();
      if (!o.instance)
        return "NULL";
      return InstanceBody(nullptr, *o.instance, indent + "\t");
    }
    default:
      return ValueToText(v);
  }
}

// Flavor words for what differs from the MOF default (ToInstance, ToSubclass, overridable).
std::string FlavorText(Flavor flavor) {
  std::string out;
  auto add = [&](const char* word) {
    out += out.empty() ? std::string(" : ") + word : std::string(" ") + word;
  };
  const bool to_instance = (flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) != 0;
  const bool to_subclass = (flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0;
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

std::string QualifierText(const QualifierList& list, const std::string& indent, bool newline) {
  if (list.empty())
    return "";
  std::string out = "[";
  bool first = true;
  for (const Qualifier& q : list.items()) {
    out += first ? "" : ", ";
    first = false;
    out += q.name;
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
  if (BaseType(p.type) == CIM_REFERENCE)
    return (p.refClass.empty() ? std::string("object") : p.refClass) + " ref";
  return CimTypeName(p.type);
}

std::string FeatureText(const PropertyDef& p, const QualifierList& qualifiers) {
  std::string out = QualifierText(qualifiers, "", false) + TypeText(p) + " " + p.name;
  if (IsArrayType(p.type))
    out += "[]";
  if (!p.defaultValue.IsNull())
    out += " = " + MofValue(p.defaultValue, "\t");
  return out;
}

std::string MethodText(const MethodDef& m) {
  std::string out = "\t" + QualifierText(m.qualifiers, "\t", true);
  out += (m.returnType == CIM_EMPTY ? std::string("void") : CimTypeName(m.returnType)) + " " +
         m.name + "(";
  // Signature order: the in-parameters, then the out-parameters that are not also in.
  std::vector<std::pair<const PropertyDef*, bool>> params;  // parameter, is an out-parameter
  for (const PropertyDef& p : m.inParams) {
    bool out_too = false;
    for (const PropertyDef& o : m.outParams)
      out_too = out_too || NameEquals(o.name, p.name);
    params.push_back({&p, out_too});
  }
  for (const PropertyDef& o : m.outParams) {
    bool in_too = false;
    for (const PropertyDef& p : m.inParams)
      in_too = in_too || NameEquals(o.name, p.name);
    if (!in_too)
      params.push_back({&o, true});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& [p, is_out] = params[i];
    const bool is_in = i < m.inParams.size();
    QualifierList qualifiers = p->qualifiers;
    if (is_in && !qualifiers.Find("in"))
      qualifiers.Set({"in", Value::Boolean(true), kDefaultFlavor});
    if (is_out && !qualifiers.Find("out"))
      qualifiers.Set({"out", Value::Boolean(true), kDefaultFlavor});
    out += (i ? ", " : "") + FeatureText(*p, qualifiers);
  }
  return out + ");\n";
}

std::string InstanceBody(const ClassDef* cls, const Instance& instance, const std::string& indent) {
  std::string out = QualifierText(instance.qualifiers, indent, true) + "instance of " +
                    instance.className + "\n" + indent + "{\n";
  auto value_line = [&](const std::string& name, const Value& v) {
    out += indent + "\t" + name + " = " + MofValue(v, indent + "\t") + ";\n";
  };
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
