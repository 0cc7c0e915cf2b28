/*
 * Passes the arguments unchanged to zelupdate::run, whose return value becomes the exit status.
 */
#include "tools/zelupdate_patch/zelupdate_patch.h"

int main(int argc, char** argv) { return zelupdate::run(argc, argv); }
