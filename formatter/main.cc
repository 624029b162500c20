/*
 * Hands the command line to mkf_main and returns its status.
 */
#include "formatter/run.h"

int main(int argc, char** argv) { return oak::mkf_main(argc, argv); }
