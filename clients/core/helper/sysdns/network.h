// One snapshot of the network as the helper needs it: the DNS servers the
// network itself offers (the network DNS list) and the network service order,
// read from the system configuration store through scutil. Stateless.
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
  // The resolver addresses the system holds for the primary service, as
  // the store reports them (the TUN DNS address while our override is in
  // force); empty when there is no primary service or it has none.
  std::vector<std::string> primaryResolvers;
};

// Reads the snapshot: the primary service's manual DNS (from the DNS backup
// in runDir when it has the service, else from networksetup), else the
// resolver addresses the system holds for it, else the router; the first
// source that leaves a usable address wins. `tunDNS` is left out everywhere
// (empty: nothing is left out on that ground). Never fails; runs scutil at
// most twice and networksetup at most once. Callers hold the helper's `mu`.
//
// `primaryGuess`, when not empty, is the primary service a caller saw last:
// its keys are asked for in the same scutil run as the global ones, so that
// while the primary service stays the same one run is enough (a tool start
// costs far more than a few more lines of output). A wrong guess only costs
// the second run; the snapshot is the same either way.
NetworkSnapshot readNetwork(Runner& runner, const std::string& runDir, std::string_view tunDNS,
                            std::string_view primaryGuess = {});

// The manual DNS servers of `service` as the user set them: the backup's
// member when the backup has one (even empty), else what networksetup
// reports, else nothing.
std::vector<std::string> manualDNS(Runner& runner, const std::string& runDir,
                                   std::string_view service);

// The network DNS list made from address texts: each trimmed and parsed;
// unparsable ones, zoned ones, the unspecified addresses and those whose
// canonical form equals `exclude` are dropped; duplicates dropped; IPv4 in
// order of first appearance, then IPv6 (IPv4-mapped counts as IPv6).
std::vector<std::string> usableDNS(const std::vector<std::string>& list, std::string_view exclude);

}  // namespace ql
