// The decoder's XML result: the fields of a decoded code with the tool's translation and the
// descriptions of each error's location and detail.
#pragma once

#include <string>
#include <string_view>

#include "glyphor/ecs_descriptions.h"
#include "glyphor/return_statement_data.h"
#include "glyphor/version_table.h"

namespace glyphor {

// The text for a record in the state decoded; it fills the record's location and detail texts.
// Attribute values are escaped, so any translation or description gives well-formed XML.
std::string FormatXmlResult(CReturnStatementData& record, const CVersionTable& versions,
                            const EcsDescriptions& descriptions);

// The text for a record that holds no decoded code.
std::string NotInitializedXmlResult();

// `text` as the value of a double-quoted XML attribute.
std::string EscapeXmlAttribute(std::string_view text);

}  // namespace glyphor
