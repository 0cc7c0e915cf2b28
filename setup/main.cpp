/*
 * Hands the command line to Entry::main and exits with status 0 whenever that call returns.
 */
#include "setup/cli.h"

int main(int argc, char** argv) {
  talvo::setup::Entry::main(argc, argv);
  return 0;
}
