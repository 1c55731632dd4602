/*
 * Hands the command line to run_program, which never returns.
 */
#include "run/run.h"

int main(int argc, char** argv) { vexa::run_program(argc, argv); }
