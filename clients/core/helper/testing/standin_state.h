// The simulated Mac behind the stand-in networksetup and scutil: one JSON
// state file that both tools read and networksetup writes, so tests and the
// demo can change the network underneath the helper (join another network,
// plug in an adapter, make a tool fail for a while) by rewriting the file.
//
// File (path in $QL_STANDIN_NET, default "/etc/quorlex-standin/network.json"):
//   {"services":[{"id":"8F1A...","name":"Wi-Fi","interface":"en0",
//                 "enabled":true,"manual_dns":["192.0.2.1"],"dhcp_dns":["10.0.0.1"]}],
//    "primary":"8F1A...", "router":"192.168.1.1", "order":["8F1A...", ...],
//    "fail":{"networksetup":N, "scutil":N, "set":{"Wi-Fi":N}, "get":{"Wi-Fi":N},
//            "garbage":{"Wi-Fi":N}, "vanish":{"Wi-Fi":N}}}
// Only "services" is required. "order" defaults to the services' own order.
// Each "fail" counter makes the next N matching runs fail and counts down;
// "garbage" makes -getdnsservers print an error text with exit status 0:
// output the helper must not read as "no servers"; "vanish" removes the
// service at the Nth get or set that names it, which then answers as for
// an unknown service.
//
// Every run appends one JSON line to $QL_STANDIN_LOG when it is set:
//   {"argv":["networksetup","-getdnsservers","Wi-Fi"]}
//   {"argv":["scutil"],"stdin":["show State:/Network/Global/IPv4"]}
// Runs serialise on an flock of the state path + ".lock"; the state is
// replaced by writing a sibling and renaming it, so its directory must be
// writable (bind a directory, not the file itself).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ql::standin {

inline constexpr const char* kDefaultStatePath = "/etc/quorlex-standin/network.json";

struct Service {
  std::string id;         // the store's service ID
  std::string name;       // the user-visible name networksetup uses
  std::string interface;  // BSD name, for PrimaryInterface
  bool enabled = true;
  std::vector<std::string> manualDNS;  // "manual_dns": set by -setdnsservers
  std::vector<std::string> dhcpDNS;    // "dhcp_dns": what the network handed out
};

struct Failures {
  int networksetup = 0;
  int scutil = 0;
  std::map<std::string, int> set;  // -setdnsservers by service name
  std::map<std::string, int> get;  // -getdnsservers by service name
  std::map<std::string, int> garbage;  // -getdnsservers answering garbage, exit 0
  // The Nth -getdnsservers or -setdnsservers naming the service finds it
  // removed from the system (and from the order): as when an adapter is
  // unplugged between a listing and the call.
  std::map<std::string, int> vanish;
};

struct Network {
  std::vector<Service> services;
  std::string primary;  // a service ID; empty: no network
  std::string router;
  std::vector<std::string> order;
  bool hasOrder = false;  // false: the services' own order
  Failures fail;

  Service* byName(std::string_view name);
  const Service* byId(std::string_view id) const;
  // Service IDs in the system's order.
  std::vector<std::string> serviceOrder() const;
  // What the resolver uses for the service: its manual servers when set,
  // else the DHCP ones.
  const std::vector<std::string>& activeDNS(const Service& s) const;
};

Result<Network> parseNetwork(std::string_view json);
std::string encodeNetwork(const Network& net);

// $QL_STANDIN_NET, or the default path.
std::string statePath();

// What one run of a stand-in tool produces.
struct ToolRun {
  int status = 0;
  std::string out, err;
  bool changed = false;  // the state must be saved
};

// Runs one stand-in tool: logs the run, locks and loads the state, applies
// the tool's "fail" counter (`failCounter` selects it), calls `fn`, saves a
// changed state, prints and returns the exit status. `tool` is the macOS
// tool's name ("networksetup"); `input` is what was read from stdin (logged
// as lines when `logInput`).
int runStandin(std::string_view tool, const std::vector<std::string>& args,
               std::string_view input, bool logInput, int Failures::*failCounter,
               const std::function<ToolRun(Network&)>& fn);

}  // namespace ql::standin
