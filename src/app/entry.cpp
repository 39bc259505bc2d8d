#include "app/entry.h"

#include <cstdio>

namespace nodeharbor {
int runEntry(int, char**) {
  std::puts("0.4.4");
  return 0;
}
}  // namespace nodeharbor
