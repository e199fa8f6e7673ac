// What the disk test program takes from its surroundings, so that tests can run it in-process:
// the arguments, the file access, where worker records go, how files are opened and where
// message boxes go.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platvo/CHDTestThread.h"
#include "platvo/TestFileAccess.h"

namespace platvo::program {

struct PlatvoEnvironment {
  std::vector<std::string> arguments;  // the program name first
  FileAccess* files = nullptr;         // null: the real file system
  // Null: a CThreadInfo record in "root\QEVV1".
  CHDTestThread::RecordFactory records;
  // Opens a file with the desktop's handler (Help, View Log); false when it cannot. Null: the
  // shell's "open".
  std::function<bool(const std::string& path)> open_file;
  // Message boxes: caption, text. Null: shown, or traced when the service started the program
  // or there is no display.
  std::function<void(const std::string&, const std::string&)> message;
  // The splash picture's time on screen.
  int splash_ms = 5000;
};

// Opens `path` as Help and View Log do: through `open_file`, else the shell's "open"; false when
// nothing opened it.
bool OpenFile(const PlatvoEnvironment& environment, const std::string& path);

}  // namespace platvo::program
