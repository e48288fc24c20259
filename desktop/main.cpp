/*
 * Hands the command line to run and exits with its result.
 */
#include "vqr/desktop/run.hpp"

int main(int argc, char** argv) { return vqr::desktop::run(argc, argv); }
