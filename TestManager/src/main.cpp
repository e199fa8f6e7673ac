// Runwarden: the test handler service and COM local server.
#include "runwarden/RunwardenProgram.h"

int main(int argc, char** argv) {
  return runwarden::RunwardenMain(argc, argv);
}
