#pragma once
// Waiting for something a test cannot be told about: polling.
#include <chrono>
#include <thread>

namespace nodeharbor::test {

// Polls pred every 20 ms until it holds (true) or limit passes (false). The
// limits in tests are generous: they bound a hang, they do not measure speed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nodeharbor::test
