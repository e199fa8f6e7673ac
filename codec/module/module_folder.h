// The module-wide folder of "Versions.xml" and "ExtEcs.xml", shared by every object of this
// module and living as long as the module: "config" beside the module file at first.
#pragma once

#include "glyphor/xml_folder.h"

namespace glyphor::module {

// Null only when the folder could not be made (out of memory); a later call tries again.
XmlFolder* ModuleXmlFolder() noexcept;

// Points the folder at the Windows system directory, as constructing a decoder does. False when
// the text could not be allocated; a system directory that cannot be read leaves the folder.
bool MoveToSystemDirectory(XmlFolder& folder) noexcept;

}  // namespace glyphor::module
