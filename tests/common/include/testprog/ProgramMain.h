// The main function of a dialog test program: the display platform (offscreen without a
// display), Qt's messages into the trace, the Qt application (which sees only the program's
// name, the command line being the program's own), then the program itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testprog {

// Runs `program` with the command line (argv, the program path first); its exit code.
int RunDialogProgram(int argc, char** argv,
                     const std::function<int(std::vector<std::string> arguments)>& program);

}  // namespace testprog
