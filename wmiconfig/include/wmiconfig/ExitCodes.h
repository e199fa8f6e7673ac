// The exit codes of the WMI configuration utility and their trace names ("0, EXITCODE_OK").
#pragma once

namespace qantel {

inline constexpr int EXITCODE_OK = 0;
inline constexpr int EXITCODE_ERR_CMDLINE = 1;  // has no name of its own: traced as "1, "
inline constexpr int EXITCODE_ERR_INIFILE_NOT_FOUND = 3;
inline constexpr int EXITCODE_ERR_WMI_CONNECT = 4;
inline constexpr int EXITCODE_ERR_ACCESS_DENIED = 5;
inline constexpr int EXITCODE_ERR_NOTHING_DONE = 7;
inline constexpr int EXITCODE_ERR_MOFCOMP_CONNECT = 16;
inline constexpr int EXITCODE_ERR_COMPILE_MOF = 17;
inline constexpr int EXITCODE_ERR_MOF_OLD_VERSION = 18;
inline constexpr int EXITCODE_ERR_MOF_PARSING_FAILED = 19;
inline constexpr int EXITCODE_ERR_ADMIN_PERMISSIONS_REQUIRED = 20;
inline constexpr int EXITCODE_ERR_REG_ACCESS_FAILED = 21;
inline constexpr int EXITCODE_ERR_OPERATION_REQUIRES_ELEVATION = 22;
inline constexpr int EXITCODE_ERR_SET_QUALIFIER_FAILED = 23;
inline constexpr int EXITCODE_ERR_GENERAL_ERROR = 24;
// Not in the table the callers know: "/DD" that could not delete everything it names.
inline constexpr int EXITCODE_ERR_DELETE_INCOMPLETE = 25;

// "<code>, <name>", or "Unknown exit code".
const char* GetExitCodeName(int code);

}  // namespace qantel
