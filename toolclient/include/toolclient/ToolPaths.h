// Where a test program finds its folders and files (its own folder, the common log folder, the
// media folder, the settings file of a sibling product) and what it knows of itself (version
// texts, file version number, command line). Folders follow ToolProgram::ProgramFolder; paths
// use '/' between folders and carry no trailing separator unless said.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/types.h"

namespace toolclient {

// "Logfiles" in the parent folder of the program folder, when it exists.
std::optional<std::filesystem::path> LogfilesFolder();

// The program's whole command line as the process received it: its arguments joined by blanks,
// each quoted where the Windows splitting rules need it; the first stays as written, so a
// program started with an empty first argument has a command line that begins with a blank.
std::string ProcessCommandLine();

// The block of the version texts.
inline constexpr const char* kVersionBlock = "\\StringFileInfo\\040704b0\\";

}  // namespace toolclient

// The folder of the program file. FALSE when it does not fit into `size` characters (NUL
// included); nothing is copied then.
BOOL GetModuleDir(LPSTR buffer, DWORD size);
// The program folder followed by "/Crondel.ini".
BOOL GetIniFilePath(LPSTR buffer, DWORD size);
// "Logfiles" in the parent folder of the program folder when it exists, else the current
// folder; FALSE only when neither can be given.
BOOL GetLogfilesDir(LPSTR buffer, DWORD size);
// "Media/" (with the separator) in the program folder when it exists, else in its parent
// folder; FALSE when neither exists.
BOOL GetMediaDir(LPSTR buffer, DWORD size);

// A string of the program's version record: `sub_block` is a full sub-block
// ("\StringFileInfo\040704b0\FileVersion") or a name under kVersionBlock ("FileVersion").
// "???" when there is none; when the program has no version record at all it also writes
// "\n\nERROR: cannot read version info from version resource!\n" to the standard output.
std::string ReadVersionString(LPCSTR sub_block);

// The FileVersion, FileDescription and LegalCopyright texts in a 260-character buffer of their
// own for each thread, valid until the next call of the same function on that thread.
LPCSTR GetFileVersionString();
LPCSTR GetFileDescriptionString();
LPCSTR GetLegalCopyrightString();

// The same texts copied into the caller's buffer (at most size - 1 and 259 characters); 0, or
// -1 when the text is "???".
int GetFileVersion(LPSTR buffer, DWORD size);
int GetFileDescription(LPSTR buffer, DWORD size);
int GetLegalCopyright(LPSTR buffer, DWORD size);

// The program's file version, a.b in the high and c.d in the low 32 bits; 0 on failure, with
// the error text above on the standard error output.
ULONGLONG GetFileVersionNumber();
