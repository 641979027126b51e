/*
 * Runs the command line with the build's version text, "dev" unless the build defines one.
 */
#include "cli/command.h"

#ifndef DOVRANE_VERSION
#define DOVRANE_VERSION "dev"
#endif

int main(int argc, char** argv) { return dovrane::cli::Execute(DOVRANE_VERSION, argc, argv); }
