/*
 * Hands the command line to quorvel::ctl::run and exits with its result.
 */
#include "quorvelctl/Commands.hpp"

int main(int argc, char** argv) { return quorvel::ctl::run(argc, argv); }
