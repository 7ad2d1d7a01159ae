// One snapshot of the network as the helper needs it: the DNS servers the
// network itself offers (the network DNS list) and the network service order,
// read from the system configuration store through scutil by
// SystemDNS::snapshot (system_dns.h), which knows the backup that holds the
// user's own settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace ql {

struct NetworkSnapshot {
  // Canonical addresses, IPv4 first, no duplicates, never the TUN DNS
  // address; empty when the network offers none (or there is no network).
  std::vector<std::string> dns;
  // The store's network service identifiers in the system's order.
  std::vector<std::string> services;
  // The primary service's identifier; empty when there is none.
  std::string primary;
  // The primary service's manual DNS setting as the store holds it now
  // (the servers networksetup sets: the TUN DNS address while our override
  // is in force); empty when there is no primary service or it has none.
  std::vector<std::string> primaryManual;
  // Whether the DNS backup holds the primary service, that is whether our
  // override covers it.
  bool primaryOverridden = false;
};

// The network DNS list made from address texts: each trimmed and parsed;
// unparsable ones, zoned ones, the unspecified addresses and those whose
// canonical form equals `exclude` are dropped; duplicates dropped; IPv4 in
// order of first appearance, then IPv6 (IPv4-mapped counts as IPv6).
std::vector<std::string> usableDNS(const std::vector<std::string>& list, std::string_view exclude);

}  // namespace ql
