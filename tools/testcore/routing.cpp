/*
 * Decides what happens to a connection by testing the configured rules in order, the first match
 * winning. route() does no lookups itself: when it needs the addresses of a domain it returns
 * NeedResolve, and the caller asks again with the result, which starts over from the first rule.
 * Domain and address conditions go through domainMatches() and ipMatches(), and no state is kept
 * between calls.
 */
#include "routing.h"

#include <algorithm>
#include <array>

namespace nodeharbor::testcore {

namespace ip = boost::asio::ip;

namespace {

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool prefixEqual(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (!std::equal(a, a + whole, b)) return false;
  int rest = bits % 8;
  // Needed for full-length prefixes such as /32, where a[whole] would lie past the last byte.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool inCidr(const ip::address& a, const ip::address& net, int prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  if (a.is_v4()) {
    auto x = a.to_v4().to_bytes();
    auto y = net.to_v4().to_bytes();
    return prefixEqual(x.data(), y.data(), prefix);
  }
  auto x = a.to_v6().to_bytes();
  auto y = net.to_v6().to_bytes();
  return prefixEqual(x.data(), y.data(), prefix);
}

struct Range {
  const char* net;
  int prefix;
};

}  // namespace

bool isPrivateAddress(const ip::address& raw) {
  static const std::array<Range, 14> ranges = {{{"0.0.0.0", 8},
                                                {"10.0.0.0", 8},
                                                {"100.64.0.0", 10},
                                                {"127.0.0.0", 8},
                                                {"169.254.0.0", 16},
                                                {"172.16.0.0", 12},
                                                {"192.168.0.0", 16},
                                                {"224.0.0.0", 4},
                                                {"240.0.0.0", 4},
                                                {"::", 128},
                                                {"::1", 128},
                                                {"fc00::", 7},
                                                {"fe80::", 10},
                                                {"ff00::", 8}}};
  ip::address a = unmapped(raw);
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return inCidr(a, ip::make_address(r.net), r.prefix); });
}

bool domainMatches(const DomainMatcher& m, const std::string& domain) {
  // IP destinations come with an empty domain; without this test a regex that accepts empty text
  // would match them.
  if (domain.empty()) return false;
  switch (m.kind) {
    case DomainMatcher::Kind::Full:
      return domain == m.value;
    case DomainMatcher::Kind::Suffix: {
      if (!m.value.empty() && m.value.front() == '.')
        return domain.size() > m.value.size() &&
               domain.compare(domain.size() - m.value.size(), m.value.size(), m.value) == 0;
      if (domain == m.value) return true;
      return domain.size() > m.value.size() &&
             domain.compare(domain.size() - m.value.size(), m.value.size(), m.value) == 0 &&
             domain[domain.size() - m.value.size() - 1] == '.';
    }
    case DomainMatcher::Kind::Keyword:
      return domain.find(m.value) != std::string::npos;
    case DomainMatcher::Kind::Regex:
      return m.re && std::regex_search(domain, *m.re);
    case DomainMatcher::Kind::NoData:
      return false;
  }
  return false;
}

bool ipMatches(const IpMatcher& m, const ip::address& raw) {
  ip::address a = unmapped(raw);
  switch (m.kind) {
    case IpMatcher::Kind::Cidr:
      return inCidr(a, unmapped(m.net), m.prefix);
    case IpMatcher::Kind::Private:
      return isPrivateAddress(a);
    case IpMatcher::Kind::NoData:
      return false;
  }
  return false;
}

RouteDecision route(const CoreConfig& cfg, const RouteQuery& q) {
  std::vector<ip::address> ips;
  bool haveIps = false;
  if (q.ip) {
    ips.push_back(*q.ip);
    haveIps = true;
  }
  // haveIps becomes true even for an empty list, so a failed lookup counts as done and is not
  // asked for again. The addresses stay in use for the rules that follow.
  auto takeResolved = [&]() {
    ips = *q.resolved;
    haveIps = true;
  };
  RouteDecision d;
  for (const auto& rule : cfg.rules) {
    if (!rule.inbound.empty() &&
        std::find(rule.inbound.begin(), rule.inbound.end(), q.inboundTag) == rule.inbound.end())
      continue;
    // Such a rule supplies addresses to later rules but decides nothing, hence the continue.
    if (rule.action == RuleSpec::Action::Resolve) {
      if (!haveIps && !q.domain.empty()) {
        if (!q.resolved) {
          d.kind = RouteDecision::Kind::NeedResolve;
          return d;
        }
        takeResolved();
      }
      continue;
    }
    if (rule.hasIp && !haveIps && !q.domain.empty() && cfg.resolveForAddressRules) {
      if (!q.resolved) {
        d.kind = RouteDecision::Kind::NeedResolve;
        return d;
      }
      takeResolved();
    }
    bool domainHit = rule.hasDomain && std::any_of(rule.domains.begin(), rule.domains.end(),
                                                   [&](const auto& m) { return domainMatches(m, q.domain); });
    bool ipHit = rule.hasIp && haveIps && std::any_of(rule.ips.begin(), rule.ips.end(), [&](const auto& m) {
                   return std::any_of(ips.begin(), ips.end(), [&](const auto& a) { return ipMatches(m, a); });
                 });
    bool hit;
    // With destinationAny, a domain hit or an address hit is enough; otherwise a rule with both
    // kinds needs both. A rule with neither matches in both modes.
    if (cfg.destinationAny)
      hit = (!rule.hasDomain && !rule.hasIp) || domainHit || ipHit;
    else
      hit = (!rule.hasDomain || domainHit) && (!rule.hasIp || ipHit);
    if (!hit) continue;
    d.rule = rule.text;
    if (rule.action == RuleSpec::Action::Reject) {
      d.kind = RouteDecision::Kind::Reject;
    } else {
      d.kind = RouteDecision::Kind::Outbound;
      d.outbound = rule.outbound;
    }
    return d;
  }
  // Set even when there is no final outbound; kind then keeps its default, NoOutbound.
  d.rule = "final";
  if (cfg.finalOutbound) {
    d.kind = RouteDecision::Kind::Outbound;
    d.outbound = *cfg.finalOutbound;
  }
  return d;
}

}  // namespace nodeharbor::testcore
