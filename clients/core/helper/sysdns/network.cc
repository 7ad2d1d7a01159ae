#include "clients/core/helper/sysdns/network.h"

#include <algorithm>
#include <iterator>

#include "clients/core/helper/sysdns/dns.h"
#include "clients/core/helper/sysdns/ipaddr.h"
#include "clients/core/helper/sysdns/scutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr std::string_view kGlobalState = "State:/Network/Global/IPv4";
constexpr std::string_view kGlobalSetup = "Setup:/Network/Global/IPv4";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The primary service's two keys: its setup, then its DNS state.
std::vector<std::string> serviceKeys(std::string_view id) {
  std::string service(id);
  return {"Setup:/Network/Service/" + service, "State:/Network/Service/" + service + "/DNS"};
}

}  // namespace

NetworkSnapshot SystemDNS::snapshot(std::string_view tunDNS, std::string_view primaryGuess) {
  Runner& runner = runner_;
  NetworkSnapshot snap;
  std::vector<std::string> keys = {std::string(kGlobalState), std::string(kGlobalSetup)};
  if (!primaryGuess.empty()) {
    for (std::string& k : serviceKeys(primaryGuess)) keys.push_back(std::move(k));
  }
  std::vector<ScutilResult> global = scutilShow(runner, keys);
  snap.services = scutilArray(scutilFind(global[1], "ServiceOrder"));
  std::string primary(scutilText(global[0], "PrimaryService"));
  if (primary.empty()) return snap;
  snap.primary = primary;

  std::vector<ScutilResult> service;
  if (primary == primaryGuess) {
    service.assign(std::make_move_iterator(global.begin() + 2),
                   std::make_move_iterator(global.end()));
  } else {
    service = scutilShow(runner, serviceKeys(primary));
  }
  snap.primaryResolvers = scutilArray(scutilFind(service[1], "ServerAddresses"));
  std::string name(scutilText(service[0], "UserDefinedName"));
  std::vector<std::string> candidates;
  if (!name.empty()) candidates = manualDNS(name);
  // While we override it, the system reports the TUN DNS address as the
  // service's resolver; excluding it lets the next source speak.
  if (usableDNS(candidates, tunDNS).empty()) {
    candidates = snap.primaryResolvers;
  }
  std::string router(scutilText(global[0], "Router"));
  if (usableDNS(candidates, tunDNS).empty() && !router.empty()) candidates = {router};
  snap.dns = usableDNS(candidates, tunDNS);
  return snap;
}

std::vector<std::string> SystemDNS::manualDNS(std::string_view service) {
  // The backup holds the user's own setting; networksetup would report our
  // override while it is in force.
  if (std::optional<DNSBackup> backup = readDNSBackup(runDir_)) {
    auto it = backup->find(std::string(service));
    if (it != backup->end()) return it->second;
  }
  Result<std::vector<std::string>> servers = serviceDNS(runner_, service);
  if (!servers.ok()) return {};
  return std::move(*servers);
}

std::vector<std::string> usableDNS(const std::vector<std::string>& list, std::string_view exclude) {
  std::vector<std::string> v4, v6;
  for (const std::string& text : list) {
    std::optional<IPAddr> addr = parseIP(trimSpace(text));
    if (!addr || !addr->zone.empty() || isUnspecified(*addr)) continue;
    std::string canon = formatIP(*addr);
    if (canon == exclude) continue;
    std::vector<std::string>& part = addr->is4 ? v4 : v6;
    if (!contains(part, canon)) part.push_back(std::move(canon));
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

}  // namespace ql
