// wmic: WMI from the command line, for administrators, scripts and system tests.
//
//   wmic [/namespace:NS] path CLASS [where "COND"] get [PROP,...] [/format:list]
//   wmic [/namespace:NS] path CLASS.KEY=VALUE get [PROP,...] [/format:list]
//   wmic [/namespace:NS] query "WQL" [/format:list]
//   wmic [/namespace:NS] path CLASS[.KEY=VALUE] call METHOD [NAME=VALUE ...]
//   wmic [/namespace:NS] path CLASS[.KEY=VALUE] delete
//   wmic /regserver
//   wmic /?
//
// Exit codes: 0 success (also for an empty result, which says "No Instance(s) Available."
// on standard error), 1 a WMI call failed (one line with the status text and its code),
// 2 a command line it does not understand.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/wmi.h"
#include "platform/wmi/status_text.h"
#include "platform/wmi/wbemcli.h"

namespace {

using namespace platform::wmi;

int Fail(const std::string& what, HRESULT hr) {
  std::fprintf(stderr, "wmic: %s failed: %s (0x%08X)\n", what.c_str(), StatusText(hr).c_str(),
               static_cast<unsigned>(hr));
  return 1;
}

constexpr char kUsage[] =
    "usage: wmic [/namespace:NS] path CLASS [where \"COND\"] get [PROP,...] "
    "[/format:list|/format:table]\n"
    "       wmic [/namespace:NS] path CLASS.KEY=VALUE get [PROP,...] [/format:list]\n"
    "       wmic [/namespace:NS] query \"WQL\" [/format:list]\n"
    "       wmic [/namespace:NS] path CLASS[.KEY=VALUE] call METHOD [NAME=VALUE ...]\n"
    "       wmic [/namespace:NS] path CLASS[.KEY=VALUE] delete\n"
    "       wmic /regserver\n"
    "       wmic /?\n"
    "NS defaults to root\\cimv2. Exit codes: 0 success, 1 a WMI call failed, 2 a bad command "
    "line.\n";

int Usage(const std::string& problem = {}) {
  if (!problem.empty())
    std::fprintf(stderr, "wmic: %s\n", problem.c_str());
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}

// Width on a terminal: one column per character, not per byte of its UTF-8 form.
std::size_t Columns(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool IsSystemName(std::string_view name) {
  return name.size() > 2 && name.substr(0, 2) == "__";
}

// A property as the class spells it, whatever case the command line used; a system property
// as WMI spells it (__CLASS).
std::string Spelled(const ClassDef& cls, const std::string& name) {
  if (IsSystemName(name)) {
    CimType type;
    if (!SystemPropertyValue(cls, nullptr, "", name, &type))
      return name;
    std::string upper = name;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
  const PropertyDef* p = cls.FindProperty(name);
  return p ? p->name : name;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         NameEquals(std::string_view(text).substr(0, prefix.size()), prefix);
}

std::string Shown(const Object& o, const std::string& name) {
  CimType type;
  if (auto system = SystemPropertyValue(*o.classDef, o.instance.get(), o.nameSpace, name, &type))
    return ValueToText(*system);
  const Value* v = o.instance ? o.instance->Find(name) : nullptr;
  if (v != nullptr)
    return ValueToText(*v);
  const PropertyDef* p = o.classDef->FindProperty(name);
  return p ? ValueToText(p->defaultValue) : "";
}

// The names one object's row shows: the ones asked for, or every property of its class when
// none were. A class row shows only what its class has (and the system properties): a class
// of a class query is shown as itself, not with the properties of another.
std::vector<std::string> RowNames(const Object& o, const std::vector<std::string>& asked) {
  std::vector<std::string> names;
  if (asked.empty()) {
    for (const PropertyDef& p : o.classDef->properties)
      names.push_back(p.name);
    return names;
  }
  for (const std::string& n : asked) {
    if (o.IsClass() && !IsSystemName(n) && o.classDef->FindProperty(n) == nullptr)
      continue;
    names.push_back(Spelled(*o.classDef, n));
  }
  return names;
}

void Print(const std::vector<Object>& objects, const std::vector<std::string>& asked, bool list) {
  if (objects.empty()) {
    std::fprintf(stderr, "No Instance(s) Available.\n");
    return;
  }
  if (list) {
    for (const Object& o : objects) {
      for (const std::string& n : RowNames(o, asked))
        std::printf("%s=%s\n", n.c_str(), Shown(o, n).c_str());
      std::printf("\n");
    }
    return;
  }
  // A table: one column per name that any row shows, as wide as its widest text; a row that
  // does not show a name leaves its cell empty.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> names;
  for (const Object& o : objects) {
    rows.push_back(RowNames(o, asked));
    for (const std::string& n : rows.back()) {
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& known) { return NameEquals(known, n); }))
        names.push_back(n);
    }
  }
  auto cell = [&](std::size_t row, const std::string& name) {
    const std::vector<std::string>& shown = rows[row];
    bool has = std::any_of(shown.begin(), shown.end(),
                           [&](const std::string& n) { return NameEquals(n, name); });
    return has ? Shown(objects[row], name) : std::string();
  };
  std::vector<std::size_t> widths;
  for (const std::string& n : names) {
    std::size_t w = Columns(n);
    for (std::size_t r = 0; r < objects.size(); ++r)
      w = std::max(w, Columns(cell(r, n)));
    widths.push_back(w);
  }
  auto line_of = [&](auto text_of) {
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string text = text_of(i);
      line += text + std::string(widths[i] - Columns(text) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  line_of([&](std::size_t i) { return names[i]; });
  for (std::size_t r = 0; r < objects.size(); ++r)
    line_of([&](std::size_t i) { return cell(r, names[i]); });
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::string part;
  for (char c : text) {
    if (c == ',') {
      if (!part.empty())
        out.push_back(part);
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  if (!part.empty())
    out.push_back(part);
  return out;
}

// The names between SELECT and FROM; none for * and other queries.
std::vector<std::string> SelectedNames(const std::string& query) {
  std::string upper = query;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t start = upper.find_first_not_of(" \t");
  if (start == std::string::npos || upper.compare(start, 7, "SELECT ") != 0)
    return {};
  std::size_t from = upper.find(" FROM ", start);
  if (from == std::string::npos)
    return {};
  return SplitList(query.substr(start + 7, from - start - 7));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string ns = "root\\cimv2";
  bool list = false;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (StartsWithNoCase(a, "/namespace:")) {
      ns = a.substr(11);
      while (!ns.empty() && (ns[0] == '\\' || ns[0] == '/'))
        ns.erase(0, 1);
    } else if (NameEquals(a, "/format:list")) {
      list = true;
    } else if (NameEquals(a, "/format:table")) {
      list = false;
    } else if (a == "/?" || a == "-?") {
      std::printf("%s", kUsage);
      return 0;
    } else if (!a.empty() && a[0] == '/' && !NameEquals(a, "/regserver")) {
      // Options this tool does not have are refused, never taken for names or values.
      return Usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() == 1 && NameEquals(rest[0], "/regserver")) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
      return Fail("COM", E_FAIL);
    HRESULT hr = RegisterWmiClasses();
    CoUninitialize();
    return FAILED(hr) ? Fail("registration", hr) : 0;
  }
  if (rest.empty())
    return Usage();

  std::unique_ptr<Session> session;
  HRESULT hr = Session::Open(ns, {}, &session);
  if (FAILED(hr))
    return Fail("connect to " + ns, hr);

  if (NameEquals(rest[0], "query") && rest.size() == 2) {
    std::vector<Object> objects;
    hr = session->ExecQuery("WQL", rest[1], 0, &objects);
    if (FAILED(hr))
      return Fail("query", hr);
    // The instances hold what the query selected (and their keys); system properties show
    // when the query names them. A class shows what was selected of it.
    std::vector<std::string> props;
    const std::vector<std::string> selected = SelectedNames(rest[1]);
    if (!objects.empty() && !selected.empty() &&
        std::find(selected.begin(), selected.end(), "*") == selected.end()) {
      if (objects[0].IsClass()) {
        props = selected;
      } else {
        for (const PropertyDef& p : objects[0].classDef->properties)
          props.push_back(p.name);
        for (const std::string& p : selected) {
          if (IsSystemName(p))
            props.push_back(p);
        }
      }
    }
    Print(objects, props, list);
    return 0;
  }
  if (!NameEquals(rest[0], "path") || rest.size() < 3)
    return Usage();
  const std::string& target = rest[1];
  std::size_t i = 2;
  std::string where;
  if (NameEquals(rest[i], "where")) {
    if (i + 1 >= rest.size())
      return Usage();
    where = rest[i + 1];
    i += 2;
  }
  if (i >= rest.size())
    return Usage();
  const std::string& verb = rest[i++];

  if (NameEquals(verb, "get")) {
    std::vector<std::string> props;
    for (; i < rest.size(); ++i) {
      for (std::string& p : SplitList(rest[i]))
        props.push_back(std::move(p));
    }
    for (const std::string& p : props) {
      if (p.empty() ||
          p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
              std::string::npos) {
        return Fail("property name " + p, WBEM_E_INVALID_PARAMETER);
      }
    }
    if (target.find_first_of(".=") != std::string::npos) {
      // An object path: one object by its keys.
      if (!where.empty())
        return Usage();
      Object object;
      hr = session->GetObject(target, 0, &object);
      if (FAILED(hr))
        return Fail("get " + target, hr);
      Print({object}, props, list);
      return 0;
    }
    std::string wql = "SELECT ";
    for (std::size_t k = 0; k < props.size(); ++k)
      wql += (k ? "," : "") + props[k];
    if (props.empty())
      wql += "*";
    wql += " FROM " + target;
    if (!where.empty())
      wql += " WHERE " + where;
    std::vector<Object> objects;
    hr = session->ExecQuery("WQL", wql, 0, &objects);
    if (FAILED(hr))
      return Fail("query", hr);
    Print(objects, props, list);
    return 0;
  }
  if (NameEquals(verb, "delete")) {
    if (target.find_first_of(".=") != std::string::npos) {
      hr = session->DeleteInstance(target, 0);
      return FAILED(hr) ? Fail("delete", hr) : 0;
    }
    std::vector<Object> objects;
    std::string wql = "SELECT * FROM " + target + (where.empty() ? "" : " WHERE " + where);
    hr = session->ExecQuery("WQL", wql, 0, &objects);
    if (FAILED(hr))
      return Fail("query", hr);
    for (const Object& o : objects) {
      ObjectPath path;
      path.className = o.instance->className;
      for (const PropertyDef* key : o.classDef->KeyProperties()) {
        const Value* v = o.instance->Find(key->name);
        path.keys.push_back({key->name, v ? *v : key->defaultValue});
      }
      hr = session->DeleteInstance(FormatRelPath(path), 0);
      if (FAILED(hr))
        return Fail("delete " + FormatRelPath(path), hr);
    }
    return 0;
  }
  if (NameEquals(verb, "call") && i < rest.size()) {
    std::string method = rest[i++];
    std::string class_name = target.substr(0, target.find_first_of(".="));
    Object cls;
    hr = session->GetObject(class_name, 0, &cls);
    if (FAILED(hr))
      return Fail("class " + class_name, hr);
    const MethodDef* m = cls.classDef->FindMethod(method);
    if (m == nullptr)
      return Fail("method " + method, WBEM_E_INVALID_METHOD);
    Instance in;
    in.className = "__PARAMETERS";
    for (; i < rest.size(); ++i) {
      std::size_t eq = rest[i].find('=');
      if (eq == std::string::npos || eq == 0)
        return Usage();
      std::string name = rest[i].substr(0, eq);
      auto param = std::find_if(m->inParams.begin(), m->inParams.end(),
                                [&](const PropertyDef& p) { return NameEquals(p.name, name); });
      if (param == m->inParams.end())
        return Fail("parameter " + name, WBEM_E_INVALID_PARAMETER);
      auto value = CoerceValue(Value::String(rest[i].substr(eq + 1)), param->type);
      if (!value)
        return Fail("parameter " + name, WBEM_E_TYPE_MISMATCH);
      in.Set(param->name, std::move(*value));
    }
    Object out;
    hr = session->ExecMethod(target, m->name, 0, &in, &out);
    if (FAILED(hr))
      return Fail("call " + method, hr);
    if (out.instance) {
      for (const PropertyDef& p : out.classDef->properties) {
        std::printf("%s=%s\n", p.name.c_str(), Shown(out, p.name).c_str());
      }
    }
    return 0;
  }
  return Usage();
}
