// Stand-in for macOS's /usr/sbin/scutil over the simulated Mac of
// standin_state.h. Reads commands from standard input until its end (or
// "quit") and answers each "show KEY" the way the real tool prints the
// store: "<dictionary> {" bodies with sorted "key : value" lines, arrays as
// "<array> {" bodies keyed 0, 1, ..., and an indented "No such key".
//
// The store keys it serves, and the facts of macOS it models. The "Setup:"
// domain holds the configuration the user (or networksetup) made, the
// "State:" domain what configd publishes as currently in effect, per Apple's
// System Configuration Programming Guidelines ("Understanding the System
// Configuration Dynamic Store": setup and state keys) and the
// SCDynamicStoreKey / SCSchemaDefinitions references (kSCPropNetDNSServerAddresses
// under the DNS entity of a service):
//   Setup:/Network/Global/IPv4         ServiceOrder: the services' order
//   State:/Network/Global/IPv4         PrimaryService, PrimaryInterface, Router
//   Setup:/Network/Service/ID          UserDefinedName (and __INACTIVE__ for a
//                                      disabled service)
//   Setup:/Network/Service/ID/DNS      ServerAddresses: the manual servers, the
//                                      very ones `networksetup -setdnsservers`
//                                      writes; no key when none are set
//   State:/Network/Service/ID/DNS      ServerAddresses: what the network
//                                      offers the service (DHCP), whatever its
//                                      manual setting; no key when none
//   State:/Network/Global/DNS          ServerAddresses: the merged result the
//                                      resolver uses, the primary service's
//                                      manual servers when set, else its
//                                      network's
// Any other key prints "No such key".
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clients/core/helper/testing/standin_state.h"
#include "common/unicode.h"

namespace {

using ql::standin::Failures;
using ql::standin::Network;
using ql::standin::Service;
using ql::standin::ToolRun;

constexpr std::string_view kNoSuchKey = "  No such key\n";

// One store value: a text or an array of texts (all the keys we serve need).
using Entry = std::variant<std::string, std::vector<std::string>>;
using Dict = std::map<std::string, Entry>;  // printed in key order, as the tool does

std::string print(const Dict& d) {
  std::string out = "<dictionary> {\n";
  for (const auto& [key, value] : d) {
    if (const std::string* text = std::get_if<std::string>(&value)) {
      out += "  " + key + " : " + *text + "\n";
      continue;
    }
    const auto& items = std::get<std::vector<std::string>>(value);
    out += "  " + key + " : <array> {\n";
    for (size_t i = 0; i < items.size(); i++) {
      out += "    " + std::to_string(i) + " : " + items[i] + "\n";
    }
    out += "  }\n";
  }
  return out + "}\n";
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<Dict> globalState(const Network& net) {
  const Service* primary = net.byId(net.primary);
  if (!primary || !primary->enabled) return std::nullopt;
  Dict d{{"PrimaryService", primary->id}};
  if (!primary->interface.empty()) d["PrimaryInterface"] = primary->interface;
  if (!net.router.empty()) d["Router"] = net.router;
  return d;
}

std::optional<Dict> addresses(const std::vector<std::string>& servers) {
  if (servers.empty()) return std::nullopt;
  return Dict{{"ServerAddresses", servers}};
}

// What the network offers: an inactive service has no state.
std::optional<Dict> serviceStateDNS(const Network& net, std::string_view id) {
  const Service* s = net.byId(id);
  if (!s || !s->enabled) return std::nullopt;
  return addresses(s->dhcpDNS);
}

// The manual setting is configuration: it is there whether or not the
// service is active.
std::optional<Dict> serviceSetupDNS(const Network& net, std::string_view id) {
  const Service* s = net.byId(id);
  if (!s) return std::nullopt;
  return addresses(s->manualDNS);
}

std::optional<Dict> globalDNS(const Network& net) {
  const Service* primary = net.byId(net.primary);
  if (!primary || !primary->enabled) return std::nullopt;
  return addresses(net.activeDNS(*primary));
}

std::optional<Dict> serviceSetup(const Network& net, std::string_view id) {
  const Service* s = net.byId(id);
  if (!s) return std::nullopt;
  Dict d{{"UserDefinedName", s->name}};
  if (!s->enabled) d["__INACTIVE__"] = std::string("1");
  return d;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<Dict> lookup(const Network& net, std::string_view key) {
  constexpr std::string_view kServiceSetup = "Setup:/Network/Service/";
  constexpr std::string_view kServiceState = "State:/Network/Service/";
  constexpr std::string_view kDNS = "/DNS";
  if (key == "State:/Network/Global/IPv4") return globalState(net);
  if (key == "Setup:/Network/Global/IPv4") return Dict{{"ServiceOrder", net.serviceOrder()}};
  if (key == "State:/Network/Global/DNS") return globalDNS(net);
  for (std::string_view prefix : {kServiceSetup, kServiceState}) {
    if (!startsWith(key, prefix)) continue;
    std::string_view id = key.substr(prefix.size());
    bool dns = endsWith(id, kDNS);
    if (dns) id.remove_suffix(kDNS.size());
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    if (prefix == kServiceState) return dns ? serviceStateDNS(net, id) : std::nullopt;
    return dns ? serviceSetupDNS(net, id) : serviceSetup(net, id);
  }
  return std::nullopt;
}

ToolRun answer(const Network& net, std::string_view input) {
  ToolRun r;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? input.size() + 1 : nl + 1;
    line = ql::trimSpace(line);
    if (line == "quit" || line == "q") break;
    if (!startsWith(line, "show ")) continue;
    std::optional<Dict> d = lookup(net, ql::trimSpace(line.substr(5)));
    r.out += d ? print(*d) : std::string(kNoSuchKey);
  }
  return r;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string input = readAll(0);
  return ql::standin::runStandin("scutil", args, input, true, &Failures::scutil,
                                 [&](Network& net) { return answer(net, input); });
}
