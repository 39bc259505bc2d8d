// The Windows test program. Started with "--child <mode> ..." it is the
// child the platform tests launch (Windows has no /bin/sh to lend one);
// otherwise it runs the tests.
#include <gtest/gtest.h>

#include "child_modes.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--child")
    return nodeharbor::test::runChildMode(argc - 2, argv + 2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
