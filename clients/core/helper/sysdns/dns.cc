#include "clients/core/helper/sysdns/dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "clients/core/helper/sysdns/ipaddr.h"
#include "common/fileutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";
constexpr std::string_view kBackupName = "dns-backup.json";
constexpr std::string_view kTunName = "dns-tun";

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  lines.push_back(s.substr(start));
  return lines;
}

// Runs networksetup and returns its standard output; a tool that cannot be
// started or exits non-zero is a failure.
Result<std::string> networksetupOutput(Runner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(kNetworksetup));
  Result<RunOutput> r = runner.run(args, {}, Capture::Stdout);
  if (!r.ok()) return r.error();
  if (!r->success()) return Error{describeExit(r->status)};
  return std::move(r->out);
}

Result<std::vector<std::string>> stringList(const json::Value& v, const std::string& name) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  bool ok = v.isArray();
  for (size_t i = 0; ok && i < v.items().size(); i++) {
    ok = v.items()[i].isString();
    if (ok) out.push_back(v.items()[i].text());
  }
  if (!ok) return Error{"member " + quote(name) + " is not an array of strings"};
  return out;
}

// The TUN address goes last: while a backup is on disk, a later restore may
// still need to know which address marks a service as ours.
void removeBackup(const std::string& runDir) {
  unlink(dnsBackupPath(runDir).c_str());
  unlink(dnsTunPath(runDir).c_str());
}

// After a restore that could not give every service its saved setting back,
// a service may still send every query to a kernel that is gone. One whose
// manual DNS is exactly the TUN address was set by us, so giving it the
// network's own DNS is the best that is left.
void clearStrayOverrides(Runner& runner, const std::string& tun,
                         const std::vector<std::string>& services,
                         const std::vector<std::string>& restored) {
  for (const std::string& name : services) {
    if (std::find(restored.begin(), restored.end(), name) != restored.end()) continue;
    Result<std::vector<std::string>> servers = serviceDNS(runner, name);
    if (!servers.ok() || *servers != std::vector<std::string>{tun}) continue;
    Status s = setServiceDNS(runner, name, {});
    if (s.ok()) {
      logf("restore dns: %s had no saved setting to return to; its DNS pointed at %s, now Empty",
           name.c_str(), tun.c_str());
    } else {
      logf("restore dns: %s", s.message().c_str());
    }
  }
}

// Reads every listed service that the backup lacks into it; a service already
// there keeps its saved setting, which is the one from before our override.
Status backUpNewServices(Runner& runner, const std::vector<std::string>& services,
                         std::string_view tunDNS, DNSBackup& backup) {
  for (const std::string& s : services) {
    if (backup.count(s)) continue;
    Result<std::vector<std::string>> servers = serviceDNS(runner, s);
    if (!servers.ok()) return servers.status();
    // A service that already points at the kernel still carries an earlier
    // override whose backup was lost; saving that address as the user's own
    // would make every later restore point the service at a kernel that is
    // gone. It had no setting of its own we can know of.
    if (servers->size() == 1 && (*servers)[0] == tunDNS) servers->clear();
    backup.emplace(s, std::move(*servers));
  }
  return {};
}

std::string joinLines(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) {
    if (!out.empty()) out.push_back('\n');
    out += m;
  }
  return out;
}

}  // namespace

std::string dnsBackupPath(std::string_view runDir) { return joinPath(runDir, kBackupName); }

std::string dnsTunPath(std::string_view runDir) { return joinPath(runDir, kTunName); }

std::string encodeDNSBackup(const DNSBackup& backup) {
  json::Value root = json::Value::object();
  for (const auto& [name, servers] : backup) {
    json::Value list = json::Value::array();
    for (const std::string& s : servers) list.items().push_back(json::Value::string(s));
    root.members().push_back(json::Member{name, std::move(list)});
  }
  return json::encode(root);  // compact, sorted
}

Result<DNSBackup> parseDNSBackup(std::string_view text) {
  Result<json::Value> root = json::parse(text);
  if (!root.ok()) return root.error();
  if (!root->isObject()) return Error{"not a JSON object"};
  DNSBackup backup;
  for (const json::Member& m : root->members()) {
    Result<std::vector<std::string>> list = stringList(m.value, m.key);
    if (!list.ok()) return list.error();
    backup[m.key] = std::move(*list);  // a repeated name: the later one counts
  }
  return backup;
}

std::optional<DNSBackup> readDNSBackup(const std::string& runDir) {
  Result<std::string> text = readFile(dnsBackupPath(runDir));
  if (!text.ok()) return std::nullopt;
  Result<DNSBackup> backup = parseDNSBackup(*text);
  if (!backup.ok()) return std::nullopt;
  return std::move(*backup);
}

bool dnsBackupPending(const std::string& runDir) {
  struct stat st;
  return stat(dnsBackupPath(runDir).c_str(), &st) == 0;
}

Result<std::vector<std::string>> networkServices(Runner& runner) {
  Result<std::string> out = networksetupOutput(runner, {"-listallnetworkservices"});
  if (!out.ok()) return out.error();
  std::vector<std::string_view> lines = splitLines(*out);
  std::vector<std::string> services;
  // The first line is the tool's note about the asterisk, whatever it says.
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view name = trimSpace(lines[i]);
    if (name.empty() || name[0] == '*') continue;
    services.emplace_back(name);
  }
  return services;
}

Result<std::vector<std::string>> serviceDNS(Runner& runner, std::string_view service) {
  Result<std::string> out = networksetupOutput(runner, {"-getdnsservers", std::string(service)});
  if (!out.ok()) return out.error();
  std::vector<std::string> servers;
  for (std::string_view line : splitLines(*out)) {
    line = trimSpace(line);
    if (parseIP(line)) servers.emplace_back(line);
  }
  return servers;
}

Status setServiceDNS(Runner& runner, std::string_view service,
                     const std::vector<std::string>& servers) {
  std::vector<std::string> argv{std::string(kNetworksetup), "-setdnsservers", std::string(service)};
  if (servers.empty()) {
    argv.emplace_back("Empty");
  } else {
    argv.insert(argv.end(), servers.begin(), servers.end());
  }
  Result<RunOutput> r = runner.run(argv, {}, Capture::Combined);
  if (r.ok() && r->success()) return {};
  std::string reason = r.ok() ? describeExit(r->status) : r.message();
  std::string_view output = r.ok() ? trimSpace(r->out) : std::string_view();
  return Error{"networksetup " + std::string(service) + ": " + reason + " " + std::string(output)};
}

SystemDNS::SystemDNS(Runner& runner, std::string runDir)
    : runner_(runner), runDir_(std::move(runDir)) {}

bool SystemDNS::pending() const { return dnsBackupPending(runDir_); }

std::string SystemDNS::tunAddress() const {
  Result<std::string> text = readFile(dnsTunPath(runDir_));
  if (!text.ok()) return {};
  std::string_view addr = trimSpace(*text);
  return parseIP(addr) ? std::string(addr) : std::string();
}

Status SystemDNS::override(std::string_view tunDNS) {
  std::lock_guard<std::mutex> lock(mu_);
  Runner& runner = runner_;
  const std::string& runDir = runDir_;
  Result<std::vector<std::string>> services = networkServices(runner);
  if (!services.ok()) return services.status();
  // An unparsable backup is ignored and overwritten: it cannot be restored
  // from anyway, and the services' current settings are the best we have.
  DNSBackup backup = readDNSBackup(runDir).value_or(DNSBackup{});
  if (Status s = backUpNewServices(runner, *services, tunDNS, backup); !s.ok()) return s;
  // Kept apart from the backup, whose format older helpers and the
  // application read; a restore that cannot put a service back uses it.
  if (tunAddress() != tunDNS) {
    if (Status s = writeFile(dnsTunPath(runDir), std::string(tunDNS), 0600); !s.ok()) return s;
  }
  // The backup must be on disk before the first service changes, or a crash
  // in between would lose the user's settings for good.
  if (Status s = writeFile(dnsBackupPath(runDir), encodeDNSBackup(backup), 0600); !s.ok()) {
    return s;
  }
  std::vector<std::string> failures;
  for (const std::string& name : *services) {
    Status s = setServiceDNS(runner, name, {std::string(tunDNS)});
    if (!s.ok()) failures.push_back(s.message());
  }
  if (failures.empty()) return {};
  return Error{joinLines(failures)};
}

void SystemDNS::restore() {
  std::lock_guard<std::mutex> lock(mu_);
  Runner& runner = runner_;
  const std::string& runDir = runDir_;
  Result<std::string> text = readFile(dnsBackupPath(runDir));
  if (!text.ok()) {
    // Left by a helper that ended between the two removals.
    unlink(dnsTunPath(runDir).c_str());
    return;
  }
  const std::string tun = tunAddress();
  Result<DNSBackup> backup = parseDNSBackup(*text);
  if (!backup.ok()) {
    logf("dns backup unreadable: %s", backup.message().c_str());
    if (!tun.empty()) {
      Result<std::vector<std::string>> services = networkServices(runner);
      if (services.ok()) clearStrayOverrides(runner, tun, *services, {});
    }
    removeBackup(runDir);
    return;
  }
  Result<std::vector<std::string>> services = networkServices(runner);
  DNSBackup kept;
  std::vector<std::string> restored;
  for (const auto& [name, servers] : *backup) {
    Status s = setServiceDNS(runner, name, servers);
    if (s.ok()) {
      restored.push_back(name);
      continue;
    }
    logf("restore dns: %s", s.message().c_str());
    // A service that no longer exists can never be restored; keeping its
    // member would leave a restore owed forever.
    bool stillListed = services.ok() && std::find(services->begin(), services->end(), name) !=
                                            services->end();
    if (!services.ok() || stillListed) kept.emplace(name, servers);
  }
  if (!tun.empty() && services.ok()) {
    clearStrayOverrides(runner, tun, *services, restored);
  }
  if (kept.empty()) {
    removeBackup(runDir);
    return;
  }
  (void)writeFile(dnsBackupPath(runDir), encodeDNSBackup(kept), 0600);
}

}  // namespace ql
