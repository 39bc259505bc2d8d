#pragma once
// Small loopback socket probes shared by the core supervision and the health
// checks.
#include <chrono>

#include "util/result.h"

namespace nodeharbor {

// Opens a TCP connection to 127.0.0.1:port within limit and closes it;
// true when it was accepted.
bool connectLoopback(int port, std::chrono::milliseconds limit);

// Binds a listener on 127.0.0.1 port 0, reads the port the system chose and
// closes it. Error: "listen tcp 127.0.0.1:0: <reason>".
Result<int> pickLoopbackPort();

}  // namespace nodeharbor
