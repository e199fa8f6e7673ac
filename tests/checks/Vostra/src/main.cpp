// The recovery media check Vostra: a console program; everything but the entry is in the
// library, so that tests drive it in-process.
#include "vostra/Vostra.h"

int main(int argc, char** argv) {
  return Vostra::RunVostra(argc, argv);
}
