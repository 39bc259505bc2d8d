#pragma once
// The machine's network identity: interface addresses and host name
// (posix/netif.cpp, windows/netif.cpp).
#include <string>
#include <vector>

namespace nodeharbor::platform {

// The address of every network-interface address of the machine (IPv4
// dotted, IPv6 in its usual text form, loopback included), in the order
// the system lists them. Empty when the system cannot list them.
std::vector<std::string> interfaceAddresses();
// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace nodeharbor::platform
