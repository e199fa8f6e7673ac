// The session launcher Hopvex: everything but the entry is in the library, so that tests drive
// it in-process.
#include "launcher/Hopvex.h"

int main(int argc, char** argv) {
  return hopvex::HopvexMain(argc, argv);
}
