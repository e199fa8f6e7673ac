// The network adapter test Cablor: a console program; everything but the entry is in the
// library, so that tests drive it in-process.
#include "cablor/Program.h"

int main(int argc, char** argv) {
  return CablorName::RunCablor(argc, argv);
}
