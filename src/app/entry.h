#pragma once
// Program entry: parses the command line and runs one mode; returns the exit status.
namespace nodeharbor {
int runEntry(int argc, char** argv);
}
