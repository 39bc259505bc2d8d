#pragma once
// Looking at the machine's processes through /proc, for tests that must see
// what a program started or stopped.
#include <string>
#include <vector>

namespace nodeharbor::test {

// True once pid no longer exists or is a zombie (an orphan's zombie lingers
// until whoever adopted it collects it).
bool processGone(int pid);

// The command lines (arguments joined by spaces) of the live processes whose
// command line contains text. A '\0' in text stands for an argument's end.
std::vector<std::string> processesMentioning(const std::string& text);
// The first such live process, or -1.
int processMentioning(const std::string& text);

}  // namespace nodeharbor::test
