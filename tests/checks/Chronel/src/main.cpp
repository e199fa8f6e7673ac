// The event log tool Chronel: a program without windows; everything but the entry is in the
// library, so that tests drive it in-process.
#include "chronel/Chronel.h"

int main(int argc, char** argv) {
  return Chronel::RunChronel(argc, argv);
}
