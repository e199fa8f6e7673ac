// WQL: the query texts of the system read into a small syntax tree.
//   SELECT * | p1, p2 FROM Class [WHERE condition]
//   SELECT * FROM meta_class [WHERE __CLASS = "X" | __SUPERCLASS = "Y" | __this ISA "Z" ...]
//   ASSOCIATORS OF {path} [WHERE AssocClass = A ResultClass = R ResultRole = P Role = Q
//                          RequiredQualifier = X RequiredAssocQualifier = Y ClassDefsOnly]
//   REFERENCES OF {path} [WHERE ResultClass = R Role = Q RequiredQualifier = X ClassDefsOnly]
// Conditions: comparisons (=, <>, !=, <, >, <=, >=, LIKE) between a property and a literal (either
// side), IS [NOT] NULL, ISA, NOT, AND, OR and parentheses; NOT binds tighter than AND, AND
// tighter than OR. Literals: 'text' or "text" (\\, \" and \' are escapes, other backslashes
// stay as written), integers (decimal, 0x hex), reals, TRUE, FALSE, NULL (= NULL is IS NULL).
// Keywords and names are case-free.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wmi/lang/errors.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang {

enum class CompareOp { kEqual, kNotEqual, kLess, kGreater, kLessEqual, kGreaterEqual, kLike };

struct Condition {
  enum class Kind { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull, kIsA };
  Kind kind = Kind::kCompare;
  std::vector<Condition> operands;   // kAnd and kOr: two, kNot: one
  std::string property;              // "__this" for kIsA
  std::size_t position = 0;          // of the property name in the query text
  CompareOp op = CompareOp::kEqual;  // property op literal (a literal written first is swapped)
  Value literal;                     // kCompare; kIsA: the class name
  std::size_t literalPosition = 0;
};

struct SelectQuery {
  std::vector<std::string> properties;  // empty for '*'
  std::vector<std::size_t> propertyPositions;
  std::string className;
  std::size_t classPosition = 0;
  std::optional<Condition> where;

  bool IsMetaClass() const { return NameEquals(className, "meta_class"); }
};

// ASSOCIATORS OF and REFERENCES OF.
struct AssociationQuery {
  bool references = false;  // REFERENCES OF
  std::string sourceText;   // the path between the braces
  ObjectPath source;
  std::size_t sourcePosition = 0;
  std::string assocClass;  // ASSOCIATORS only
  std::string resultClass;
  std::string resultRole;  // ASSOCIATORS only
  std::string role;
  std::string requiredQualifier;
  std::string requiredAssocQualifier;  // ASSOCIATORS only
  bool classDefsOnly = false;
  bool schemaOnly = false;
  bool keysOnly = false;
};

using Query = std::variant<SelectQuery, AssociationQuery>;

// False for an invalid query, with the position and the reason (WBEM_E_INVALID_QUERY).
bool ParseQuery(std::string_view text, Query& out, ParseError* error = nullptr);

// The query's text form of a condition, for traces and error texts.
std::string ConditionToText(const Condition& condition);

}  // namespace platform::wmi::lang
