// Prints the operations the AI API handler serves, as a JSON list of
// {"method", "path"}, for the check that holds the OpenAPI document against them.
#include <cstdio>

#include "http/api_v1.h"
#include "util/json.h"

int main() {
  nodeharbor::Json out = nodeharbor::Json::array();
  for (const auto& op : nodeharbor::apiV1Operations())
    out.push_back({{"method", op.method}, {"path", op.path}});
  std::puts(nodeharbor::dumpJSON(out).c_str());
  return 0;
}
