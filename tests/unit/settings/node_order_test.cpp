// The nodes' order by id that the documents list their records in (one
// entry per id), kept from one document to the next while it still fits.
#include <gtest/gtest.h>

#include "settings/settings.h"

namespace nodeharbor {
namespace {

TEST(NodeOrder, KeepsAnOrderThatStillFitsAndSortsAgainOtherwise) {
  std::vector<Node> nodes(5);
  const char* ids[] = {"d", "b", "d", "a", "c"};
  for (size_t i = 0; i < 5; ++i) nodes[i].id = ids[i];
  const std::vector<uint32_t> sorted = {3, 1, 4, 0, 2};
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
  };
  const Case cases[] = {
      {"empty", {}},
      {"still right", sorted},
      {"repeated id out of list order", {3, 1, 4, 2, 0}},
      {"one swapped", {1, 3, 4, 0, 2}},
      {"index past the end", {3, 1, 4, 0, 7}},
      {"too long", {3, 1, 4, 0, 2, 5}},
      {"one index twice", {3, 1, 4, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> order = c.before;
    std::vector<uint8_t> repeated = {1, 1};
    orderById(nodes, order, repeated);
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(repeated, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  }
  nodes[1].id = "e";
  std::vector<uint32_t> order = sorted;
  std::vector<uint8_t> repeated;
  orderById(nodes, order, repeated);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 4, 0, 2, 1}));
  EXPECT_EQ(repeated, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace nodeharbor
