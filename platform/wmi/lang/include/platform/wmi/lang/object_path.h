// Object paths: reading "\\SERVER\root\QEVV1:Class.Key=1,Name=\"x\"" and its relative,
// singleton and namespace-only forms into the model's ObjectPath, comparing paths the way the
// repository matches them, and making the path of an instance from its class's keys.
// The canonical texts themselves are the model's FormatRelPath and FormatPath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wmi/lang/errors.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang {

// Accepted forms ('/' may stand for '\' in the server and namespace parts):
//   \\server\ns1\ns2:Class.K1=v1,K2=v2   full path      root\ns:Class=@   namespace, singleton
//   Class.K=v   Class="v"   Class=5      relative paths (an unnamed key keeps name "")
//   Class                                a class
//   \\server\ns1\ns2   ns1\ns2           a namespace (className "")
// Key values: "text" with \" and \\ escapes (any other backslash stays as written), integers
// (decimal, 0x hex, with sign), reals, TRUE and FALSE. Quoted values stay strings, so that
// ID="5" and ID=5 can be told apart; references are quoted path texts.
// Blanks around '.', '=', ',' and ':' are allowed.
bool ParseObjectPath(std::string_view text, ObjectPath& out, ParseError* error = nullptr);
std::optional<ObjectPath> ParseObjectPath(std::string_view text);

// Same object: class names without case; the same key names (without case, any order) with
// equal values (strings without case, a number equals a string that spells it, and reference
// values that are paths compare as paths); namespaces only when both paths name one, servers
// never.
bool PathsEqual(const ObjectPath& a, const ObjectPath& b);

// Puts a path into the form the class declares: the class name as declared, an unnamed key
// named after the class's single key, every key value coerced to its key's type. False (with
// the reason) for an unknown key name, a missing or surplus key or a value that does not fit.
bool NormalizeInstancePath(ObjectPath& path, const ClassDef& resolvedClass,
                           std::string* reason = nullptr);

// The path of an instance: the class name as declared and the values of its key properties
// (an instance value, else the class default); Class=@ for a singleton. nullopt when a key has
// no value or the class has no key and is not a singleton. `resolvedClass` carries the
// inherited properties.
std::optional<ObjectPath> MakeInstancePath(const Instance& instance, const ClassDef& resolvedClass);

}  // namespace platform::wmi::lang
