// The machine's interface addresses and host name (getifaddrs, gethostname).
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace nodeharbor::platform {

// Lists IPv4 and IPv6 addresses in the order getifaddrs gives them, loopback included; a failed
// call yields the same empty list as a machine without addresses.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before sa_family
    // is read.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;  // link-layer entries carry no IP address
    }
    if (::inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string hostName() {
  char name[256] = {};
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace nodeharbor::platform
