/*
 * Passes the command line to runEntry and returns its result.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return nodeharbor::runEntry(argc, argv); }
