#pragma once
// Routing of one connection by the document's rules. Conditions for which the
// stand-in has no data (site and address categories, rule sets) never match;
// private addresses, CIDRs and domain texts are matched for real.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace nodeharbor::testcore {

struct RouteQuery {
  std::string inboundTag;
  std::string domain;                          // lower case; empty for an IP destination
  std::optional<boost::asio::ip::address> ip;  // the destination when it is an IP literal
  // Addresses of the domain once resolved (possibly none); null before.
  const std::vector<boost::asio::ip::address>* resolved = nullptr;
};

struct RouteDecision {
  enum class Kind {
    Outbound,     // use outbounds[outbound]
    Reject,       // close the connection
    NeedResolve,  // resolve the domain and ask again with `resolved` set
    NoOutbound,   // nothing matched and the document has no outbound at all
  };
  Kind kind = Kind::NoOutbound;
  std::size_t outbound = 0;
  std::string rule;  // the deciding rule's text, or "final"
};

RouteDecision route(const CoreConfig& cfg, const RouteQuery& q);

// Loopback, private, shared, link-local, unspecified, multicast and reserved
// ranges (IPv4-mapped IPv6 addresses are judged as IPv4).
bool isPrivateAddress(const boost::asio::ip::address& a);
bool domainMatches(const DomainMatcher& m, const std::string& domain);
bool ipMatches(const IpMatcher& m, const boost::asio::ip::address& a);

}  // namespace nodeharbor::testcore
