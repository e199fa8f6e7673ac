// The declarations of a MOF text as written, before they are built against their classes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang::detail {

struct MofInstanceNode;

struct MofValueNode {
  enum class Kind { kConstant, kAlias, kArray, kInstance };
  Kind kind = Kind::kConstant;
  Value constant;                             // kConstant (Null for NULL)
  std::string alias;                          // kAlias, with its '$'
  std::vector<MofValueNode> elements;         // kArray
  std::shared_ptr<MofInstanceNode> instance;  // kInstance (an embedded object)
  int line = 0;
};

struct MofQualifierNode {
  std::string name;
  std::optional<MofValueNode> value;  // none: [name] means TRUE
  Flavor flavor = kDefaultFlavor;
  bool flavorGiven = false;  // flavors written after ':'; else the declaration's apply
  int line = 0;
};

// Where a declared qualifier may stand.
enum MofScope : unsigned {
  kScopeClass = 1u << 0,
  kScopeAssociation = 1u << 1,
  kScopeIndication = 1u << 2,
  kScopeProperty = 1u << 3,
  kScopeReference = 1u << 4,
  kScopeMethod = 1u << 5,
  kScopeParameter = 1u << 6,
  kScopeQualifier = 1u << 7,
  kScopeInstance = 1u << 8,
  kScopeAny = (1u << 9) - 1,
};

// qualifier Name : type [= value], scope(...), flavor(...);
struct MofQualifierDeclNode {
  std::string name;
  CimType type = CIM_BOOLEAN;  // with CIM_FLAG_ARRAY for arrays
  Value defaultValue;          // Null when none
  unsigned scopes = kScopeAny;
  Flavor flavor = kDefaultFlavor;
  int line = 0;
};

// A property, a reference or a method parameter.
struct MofFeatureNode {
  std::vector<MofQualifierNode> qualifiers;
  CimType type = CIM_EMPTY;  // with CIM_FLAG_ARRAY for arrays
  std::string refClass;      // references: the class named before `ref` ("" for object ref)
  std::string name;
  std::optional<MofValueNode> init;
  int line = 0;
};

struct MofMethodNode {
  std::vector<MofQualifierNode> qualifiers;
  CimType returnType = CIM_EMPTY;  // void
  std::string name;
  std::vector<MofFeatureNode> parameters;
  int line = 0;
};

struct MofClassNode {
  std::vector<MofQualifierNode> qualifiers;
  std::string name;
  std::string superclass;
  std::vector<MofFeatureNode> properties;
  std::vector<MofMethodNode> methods;
};

struct MofPropertyValueNode {
  std::string name;
  MofValueNode value;
  int line = 0;
};

struct MofInstanceNode {
  std::vector<MofQualifierNode> qualifiers;
  std::string className;
  std::string alias;  // with its '$', "" when none
  std::vector<MofPropertyValueNode> values;
  int line = 0;
};

struct MofDecl {
  enum class Kind { kClass, kInstance, kDeleteClass, kQualifierDecl };
  Kind kind = Kind::kClass;
  std::shared_ptr<MofClassNode> classNode;
  std::shared_ptr<MofQualifierDeclNode> qualifierNode;
  std::shared_ptr<MofInstanceNode> instanceNode;
  std::string deleteName;
  bool deleteMustExist = false;
  std::string nameSpace;  // in effect where the declaration stands
  LONG flags = 0;         // classflags or instanceflags in effect
  LONG objectNum = 0;
  std::string file;
  int firstLine = 0;
  int lastLine = 0;
};

}  // namespace platform::wmi::lang::detail
