// Result codes of the WMI language tools: the WMI results that queries, paths and MOF
// compilation report, and the codes of MOF syntax errors. Named apart from the client library's
// WBEM_* constants so that both headers can be included together.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/types.h"

namespace platform::wmi::lang {

inline constexpr HRESULT kWbemNoError = 0;
inline constexpr HRESULT kWbemFalse = 1;  // a compile that failed, with its status record
inline constexpr HRESULT kWbemFailed = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT kWbemNotFound = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT kWbemTypeMismatch = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT kWbemInvalidParameter = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT kWbemInvalidSuperclass = static_cast<HRESULT>(0x8004100Du);
inline constexpr HRESULT kWbemInvalidNamespace = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT kWbemInvalidClass = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT kWbemInvalidQuery = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT kWbemIllegalNull = static_cast<HRESULT>(0x80041028u);
inline constexpr HRESULT kWbemInvalidQualifierType = static_cast<HRESULT>(0x80041029u);
inline constexpr HRESULT kWbemInvalidFlavor = static_cast<HRESULT>(0x80041046u);
inline constexpr HRESULT kWbemAlreadyExists = static_cast<HRESULT>(0x80041019u);
inline constexpr HRESULT kWbemOverrideNotAllowed = static_cast<HRESULT>(0x8004101Au);
inline constexpr HRESULT kWbemInvalidObjectPath = static_cast<HRESULT>(0x8004103Au);
// The keys of a class (ClassDef keys, CheckKeys) and changes of stored classes.
inline constexpr HRESULT kWbemCannotBeKey = static_cast<HRESULT>(0x8004101Fu);
inline constexpr HRESULT kWbemCannotBeSingleton = static_cast<HRESULT>(0x8004102Cu);
inline constexpr HRESULT kWbemCannotChangeKeyInheritance = static_cast<HRESULT>(0x80041049u);
inline constexpr HRESULT kWbemClassHasChildren = static_cast<HRESULT>(0x80041025u);
inline constexpr HRESULT kWbemClassHasInstances = static_cast<HRESULT>(0x80041026u);
inline constexpr HRESULT kWbemCallCancelled = static_cast<HRESULT>(0x80041032u);

// MOF compilation: errors of the text itself (phase 2). Our own numbering in the MOF range.
inline constexpr HRESULT kMofSyntaxError = static_cast<HRESULT>(0x80044001u);
inline constexpr HRESULT kMofUnknownType = static_cast<HRESULT>(0x80044002u);
inline constexpr HRESULT kMofTypeMismatch = static_cast<HRESULT>(0x80044003u);
inline constexpr HRESULT kMofUndefinedAlias = static_cast<HRESULT>(0x80044004u);
inline constexpr HRESULT kMofDuplicate = static_cast<HRESULT>(0x80044005u);
inline constexpr HRESULT kMofInvalidPragma = static_cast<HRESULT>(0x80044006u);
inline constexpr HRESULT kMofInvalidNamespace = static_cast<HRESULT>(0x80044007u);
inline constexpr HRESULT kMofIncludeFailed = static_cast<HRESULT>(0x80044008u);
inline constexpr HRESULT kMofInvalidFile = static_cast<HRESULT>(0x80044009u);
inline constexpr HRESULT kMofInvalidParameter = static_cast<HRESULT>(0x8004400Au);
inline constexpr HRESULT kMofUnknownProperty = static_cast<HRESULT>(0x8004400Bu);
inline constexpr HRESULT kMofInvalidValue = static_cast<HRESULT>(0x8004400Cu);
// A declared qualifier used where its scope does not allow it.
inline constexpr HRESULT kMofInvalidQualifierScope = static_cast<HRESULT>(0x8004400Du);

// Where and why a text could not be read: a 0-based byte offset into the text.
struct ParseError {
  std::size_t position = 0;
  std::string reason;
};

}  // namespace platform::wmi::lang
