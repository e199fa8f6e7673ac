// The device manager check Krellin: a console program; everything but the entry is in the
// library, so that tests drive it in-process.
#include "krellin/Krellin.h"

int main(int argc, char** argv) {
  return Krellin::RunKrellin(argc, argv);
}
