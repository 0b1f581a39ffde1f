/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "cmd/app.h"

int main(int argc, char** argv) { return vcam::cli::run(argc, argv); }
