// The WMI configuration utility Qantel: everything but the entry is in the library, so that
// tests drive it in-process.
#include "wmiconfig/Program.h"

int main(int argc, char** argv) {
  return qantel::QantelMain(argc, argv);
}
