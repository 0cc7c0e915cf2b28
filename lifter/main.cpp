/*
 * Passes the command line to lifter::Main and returns its result as exit status.
 */
#include "lifter/driver.h"

int main(int argc, char** argv) { return lifter::Main(argc, argv); }
