// Stand-in for macOS's /usr/sbin/networksetup over the simulated Mac of
// standin_state.h. Supports the three commands the helper runs, with the
// real tool's output forms:
//   -listallnetworkservices        the asterisk note, then one name a line,
//                                  disabled services prefixed with "*"
//   -getdnsservers NAME            one server a line, or the sentence that
//                                  none are set
//   -setdnsservers NAME A [B...]   sets the manual servers; "Empty" clears
// An unknown service name prints "NAME is not a recognized network service."
// and exits 1.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "clients/core/helper/testing/standin_state.h"

namespace {

using ql::standin::Failures;
using ql::standin::Network;
using ql::standin::Service;
using ql::standin::ToolRun;

ToolRun fail(std::string out) {
  ToolRun r;
  r.status = 1;
  r.out = std::move(out);
  return r;
}

ToolRun unknownService(const std::string& name) {
  return fail(name + " is not a recognized network service.\n");
}

ToolRun invalidParameters() { return fail("** Error: The parameters were not valid.\n"); }

// Counts down a per-service failure; true when this run must fail.
bool takeFailure(std::map<std::string, int>& counters, const std::string& name) {
  auto it = counters.find(name);
  if (it == counters.end() || it->second <= 0) return false;
  it->second--;
  return true;
}

bool validAddress(const std::string& s) {
  unsigned char buf[16];
  std::string addr = s.substr(0, s.find('%'));
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

ToolRun listServices(Network& net) {
  ToolRun r;
  r.out = "An asterisk (*) denotes that a network service is disabled.\n";
  std::vector<const Service*> listed;
  auto add = [&](const Service* s) {
    if (s && std::find(listed.begin(), listed.end(), s) == listed.end()) listed.push_back(s);
  };
  for (const std::string& id : net.serviceOrder()) add(net.byId(id));
  for (const Service& s : net.services) add(&s);
  for (const Service* s : listed) r.out += (s->enabled ? "" : "*") + s->name + "\n";
  return r;
}

// Counts a get or set naming `name` against its "vanish" count; when the
// count runs out, the service goes from the system. Returns whether the
// count moved (the state must be saved).
bool countVanish(Network& net, const std::string& name) {
  if (!takeFailure(net.fail.vanish, name)) return false;
  Service* s = net.byName(name);
  if (net.fail.vanish[name] > 0 || !s) return true;
  std::string id = s->id;
  net.services.erase(net.services.begin() + (s - net.services.data()));
  net.order.erase(std::remove(net.order.begin(), net.order.end(), id), net.order.end());
  if (net.primary == id) net.primary.clear();
  return true;
}

ToolRun getDNS(Network& net, const std::string& name) {
  Service* s = net.byName(name);
  if (!s) return unknownService(name);
  if (takeFailure(net.fail.get, name)) {
    ToolRun r = fail("** Error: Unable to read the DNS servers of " + name + " (simulated).\n");
    r.changed = true;
    return r;
  }
  if (takeFailure(net.fail.garbage, name)) {
    ToolRun r;
    r.out = "** Error: The operation couldn't be completed. (simulated)\n";
    r.changed = true;
    return r;
  }
  ToolRun r;
  for (const std::string& a : s->manualDNS) r.out += a + "\n";
  if (s->manualDNS.empty()) r.out = "There aren't any DNS Servers set on " + name + ".\n";
  return r;
}

ToolRun setDNS(Network& net, const std::string& name, const std::vector<std::string>& servers) {
  Service* s = net.byName(name);
  if (!s) return unknownService(name);
  if (servers.empty()) return invalidParameters();
  if (takeFailure(net.fail.set, name)) {
    ToolRun r = fail("** Error: Unable to commit changes to the network configuration (simulated).\n");
    r.changed = true;
    return r;
  }
  bool clear = servers.size() == 1 && servers[0] == "Empty";
  if (!clear) {
    for (const std::string& a : servers) {
      if (!validAddress(a)) return fail(a + " is not a valid IP address.\n");
    }
  }
  s->manualDNS = clear ? std::vector<std::string>{} : servers;
  ToolRun r;
  r.changed = true;
  return r;
}

ToolRun dispatch(Network& net, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-listallnetworkservices") return listServices(net);
  if (args.size() == 2 && args[0] == "-getdnsservers") {
    bool counted = countVanish(net, args[1]);
    ToolRun r = getDNS(net, args[1]);
    r.changed = r.changed || counted;
    return r;
  }
  if (args.size() >= 2 && args[0] == "-setdnsservers") {
    bool counted = countVanish(net, args[1]);
    ToolRun r = setDNS(net, args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    r.changed = r.changed || counted;
    return r;
  }
  ToolRun r;
  r.status = 2;
  r.err = "standin-networksetup: unsupported arguments\n";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ql::standin::runStandin("networksetup", args, {}, false, &Failures::networksetup,
                                 [&](Network& net) { return dispatch(net, args); });
}
