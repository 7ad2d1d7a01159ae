#include "clients/core/helper/sysdns/system_dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "clients/core/helper/sysdns/networksetup.h"
#include "clients/core/helper/sysdns/scutil.h"
#include "common/fileutil.h"
#include "common/ipaddr.h"
#include "common/log.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr std::string_view kGlobalState = "State:/Network/Global/IPv4";
constexpr std::string_view kGlobalSetup = "Setup:/Network/Global/IPv4";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The primary service's keys, asked for in one run: its setup (for its
// name), the DNS the network offers it, and its manual DNS setting.
std::vector<std::string> serviceKeys(std::string_view id) {
  std::string service(id);
  return {"Setup:/Network/Service/" + service, "State:/Network/Service/" + service + "/DNS",
          "Setup:/Network/Service/" + service + "/DNS"};
}

// Moves what is at `path` aside for inspection; says where it went, or why
// it is still there.
std::string setAside(const std::string& path) {
  Result<std::string> to = moveAside(path);
  return to.ok() ? "moved to " + *to : "left in place: " + to.message();
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

// The user's own setting: the backup holds it while our override is in
// force (networksetup would report the override).
std::vector<std::string> manualFrom(Runner& runner, const std::optional<DNSBackup>& backup,
                                    std::string_view service) {
  if (backup) {
    auto it = backup->find(std::string(service));
    if (it != backup->end()) return it->second;
  }
  Result<std::vector<std::string>> servers = serviceDNS(runner, service);
  if (!servers.ok()) return {};
  return std::move(*servers);
}

// After a tool failed over `service`: true when the system no longer lists
// it (an adapter unplugged, a VPN removed between our listing and our
// call), so there is nothing of it to override or restore. Decided by
// listing again, never by the failed run's exit status or wording, which
// differ between macOS releases. A listing that fails counts as still there.
bool vanished(Runner& runner, const std::string& service) {
  Result<std::vector<std::string>> now = networkServices(runner);
  if (!now.ok() || contains(*now, service)) return false;
  logf("set system DNS: %s is no longer a network service; skipped", quote(service).c_str());
  return true;
}

// Reads every listed service that the backup lacks into it; a service already
// there keeps its saved setting, which is the one from before our override.
// A service that vanished meanwhile leaves `services`.
Status backUpNewServices(Runner& runner, std::vector<std::string>& services,
                         std::string_view tunDNS, DNSBackup& backup) {
  for (auto it = services.begin(); it != services.end();) {
    const std::string& s = *it;
    if (backup.count(s)) {
      ++it;
      continue;
    }
    Result<std::vector<std::string>> servers = serviceDNS(runner, s);
    if (!servers.ok() && vanished(runner, s)) {
      it = services.erase(it);
      continue;
    }
    if (!servers.ok()) return servers.status();
    // A service that already points at the kernel still carries an earlier
    // override whose backup was lost; saving that address as the user's own
    // would make every later restore point the service at a kernel that is
    // gone. It had no setting of its own we can know of.
    if (servers->size() == 1 && (*servers)[0] == tunDNS) servers->clear();
    backup.emplace(s, std::move(*servers));
    ++it;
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

bool SystemDNS::FileId::operator==(const FileId& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime;
}

std::optional<SystemDNS::FileId> SystemDNS::fileIdOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtime;
  return id;
}

SystemDNS::SystemDNS(Runner& runner, std::string runDir)
    : runner_(runner), runDir_(std::move(runDir)) {}

bool SystemDNS::pending() const {
  std::optional<FileId> id = fileIdOf(dnsBackupPath(runDir_));
  return id && !(settled_ && *id == *settled_);
}

std::string SystemDNS::tunAddress() {
  const std::string path = dnsTunPath(runDir_);
  OwnFile f = readOwnFile(path, kMaxDNSFile);
  if (f.state == OwnFile::State::unreadable) {
    logf("dns tun address unreadable: %s: %s; %s", path.c_str(), f.why.c_str(),
         setAside(path).c_str());
  }
  if (f.state == OwnFile::State::read) {
    std::string_view addr = trimSpace(f.data);
    if (parseIP(addr)) return std::string(addr);
  }
  return lastTun_;
}

// An unparsable backup is ignored and overwritten: it cannot be restored
// from anyway, and the services' current settings are the best we have.
// Members already given back are not the user's current setting any more.
std::optional<DNSBackup> SystemDNS::readBackupForOverride() {
  const std::string path = dnsBackupPath(runDir_);
  OwnFile f = readOwnFile(path, kMaxDNSFile);
  if (f.state == OwnFile::State::unreadable) {
    logf("dns backup unreadable: %s: %s; %s", path.c_str(), f.why.c_str(),
         setAside(path).c_str());
  }
  if (f.state != OwnFile::State::read) return std::nullopt;
  Result<DNSBackup> backup = parseDNSBackup(f.data);
  if (!backup.ok()) return std::nullopt;
  for (const auto& [name, servers] : given_) {
    auto it = backup->find(name);
    if (it != backup->end() && it->second == servers) backup->erase(it);
  }
  return std::move(*backup);
}

Status SystemDNS::override(std::string_view tunDNS) {
  Result<std::vector<std::string>> services = networkServices(runner_);
  if (!services.ok()) return services.status();
  DNSBackup backup = readBackupForOverride().value_or(DNSBackup{});
  if (Status s = backUpNewServices(runner_, *services, tunDNS, backup); !s.ok()) return s;
  // Kept apart from the backup, whose format older helpers and the
  // application read; a restore that cannot put a service back uses it.
  if (tunAddress() != tunDNS) {
    if (Status s = writeFile(dnsTunPath(runDir_), std::string(tunDNS), 0600); !s.ok()) return s;
  }
  lastTun_ = std::string(tunDNS);
  // The backup must be on disk before the first service changes, or a crash
  // in between would lose the user's settings for good.
  if (Status s = writeFile(dnsBackupPath(runDir_), encodeDNSBackup(backup), 0600); !s.ok()) {
    return s;
  }
  given_.clear();
  settled_.reset();
  std::vector<std::string> failures;
  for (const std::string& name : *services) {
    Status s = setServiceDNS(runner_, name, {std::string(tunDNS)});
    if (!s.ok() && !vanished(runner_, name)) failures.push_back(s.message());
  }
  if (failures.empty()) return {};
  return Error{joinLines(failures)};
}

void SystemDNS::restore() {
  const std::string path = dnsBackupPath(runDir_);
  if (settled_ && fileIdOf(path) == settled_) return;
  OwnFile f = readOwnFile(path, kMaxDNSFile);
  if (f.state == OwnFile::State::absent) {
    // Left by a helper that ended between the two removals.
    (void)removeFile(dnsTunPath(runDir_));
    lastTun_.clear();
    given_.clear();
    settled_.reset();
    return;
  }
  if (f.state == OwnFile::State::unreadable) {
    giveUpUnreadableBackup(f.why);
    return;
  }
  Result<DNSBackup> backup = parseDNSBackup(f.data);
  if (!backup.ok()) {
    logf("dns backup unreadable: %s", backup.message().c_str());
    if (!tunAddress().empty()) {
      Result<std::vector<std::string>> services = networkServices(runner_);
      if (services.ok()) clearStrayOverrides(*services, {});
    }
    finishRestore();
    return;
  }
  restoreFrom(std::move(*backup));
}

// Nothing at the path can be restored from; it goes aside for whoever wants
// to know what it was, and the services we pointed at the kernel must not
// stay there because of it.
void SystemDNS::giveUpUnreadableBackup(const std::string& why) {
  const std::string path = dnsBackupPath(runDir_);
  Result<std::string> to = moveAside(path);
  logf("dns backup unreadable: %s: %s; %s", path.c_str(), why.c_str(),
       (to.ok() ? "moved to " + *to : "left in place: " + to.message()).c_str());
  if (!tunAddress().empty()) {
    Result<std::vector<std::string>> services = networkServices(runner_);
    if (services.ok()) clearStrayOverrides(*services, {});
  }
  if (!to.ok()) {
    // Still there: without this every later check would try and log again.
    settled_ = fileIdOf(path);
    return;
  }
  (void)removeFile(dnsTunPath(runDir_));
  lastTun_.clear();
  given_.clear();
}

void SystemDNS::restoreFrom(DNSBackup backup) {
  // Each of these had its one attempt in this round, given back or not: a
  // service whose saved setting could not be set (a tool that hung, say)
  // keeps its member for the next round and is never cleared to Empty
  // meanwhile, which would lose its servers for the time between.
  std::vector<std::string> attempted;
  for (const auto& member : backup) attempted.push_back(member.first);
  for (const auto& [name, servers] : given_) {
    auto it = backup.find(name);
    if (it != backup.end() && it->second == servers) backup.erase(it);
  }
  Result<std::vector<std::string>> services = networkServices(runner_);
  DNSBackup kept;
  for (const auto& [name, servers] : backup) {
    Status s = setServiceDNS(runner_, name, servers);
    if (s.ok()) {
      given_[name] = servers;
      continue;
    }
    logf("restore dns: %s", s.message().c_str());
    // A service that no longer exists can never be restored; keeping its
    // member would leave a restore owed forever.
    if (!services.ok() || contains(*services, name)) kept.emplace(name, servers);
  }
  if (services.ok()) clearStrayOverrides(*services, attempted);
  if (kept.empty()) {
    finishRestore();
    return;
  }
  // When this write fails the file still lists what was given back; given_
  // keeps those from being set again.
  Status s = writeFile(dnsBackupPath(runDir_), encodeDNSBackup(kept), 0600);
  if (s.ok()) {
    given_.clear();
  } else {
    logf("restore dns: %s", s.message().c_str());
  }
}

// The TUN address goes last: while a backup is on disk, a later restore may
// still need to know which address marks a service as ours.
void SystemDNS::finishRestore() {
  Status s = removeFile(dnsBackupPath(runDir_));
  if (!s.ok()) {
    settle(s.message());
    return;
  }
  (void)removeFile(dnsTunPath(runDir_));
  lastTun_.clear();
  given_.clear();
  settled_.reset();
}

// A restore that cannot remove its backup is still a restore: the file
// would otherwise make every later check put the old settings back over
// whatever the user has chosen since.
void SystemDNS::settle(const std::string& why) {
  std::optional<FileId> id = fileIdOf(dnsBackupPath(runDir_));
  if (!settled_ || !id || !(*id == *settled_)) {
    logf("restore dns: the saved settings are given back, but %s; they will not be set again",
         why.c_str());
  }
  settled_ = id;
}

// After a restore that could not give every service its saved setting back,
// a service may still send every query to a kernel that is gone. One whose
// manual DNS is exactly the TUN address was set by us, so giving it the
// network's own DNS is the best that is left.
void SystemDNS::clearStrayOverrides(const std::vector<std::string>& services,
                                    const std::vector<std::string>& saved) {
  const std::string tun = tunAddress();
  if (tun.empty()) return;
  for (const std::string& name : services) {
    if (contains(saved, name)) continue;
    Result<std::vector<std::string>> servers = serviceDNS(runner_, name);
    if (!servers.ok() || *servers != std::vector<std::string>{tun}) continue;
    Status s = setServiceDNS(runner_, name, {});
    if (s.ok()) {
      logf("restore dns: %s had no saved setting to return to; its DNS pointed at %s, now Empty",
           name.c_str(), tun.c_str());
    } else {
      logf("restore dns: %s", s.message().c_str());
    }
  }
}

NetworkSnapshot SystemDNS::snapshot(std::string_view tunDNS, std::string_view primaryGuess) {
  NetworkSnapshot snap;
  std::vector<std::string> keys = {std::string(kGlobalState), std::string(kGlobalSetup)};
  if (!primaryGuess.empty()) {
    for (std::string& k : serviceKeys(primaryGuess)) keys.push_back(std::move(k));
  }
  std::vector<ScutilResult> global = scutilShow(runner_, keys);
  snap.services = scutilArray(scutilFind(global[1], "ServiceOrder"));
  std::string primary(scutilText(global[0], "PrimaryService"));
  if (primary.empty()) return snap;
  snap.primary = primary;

  std::vector<ScutilResult> service;
  if (primary == primaryGuess) {
    service.assign(std::make_move_iterator(global.begin() + 2),
                   std::make_move_iterator(global.end()));
  } else {
    service = scutilShow(runner_, serviceKeys(primary));
  }
  snap.primaryManual = scutilArray(scutilFind(service[2], "ServerAddresses"));
  std::string name(scutilText(service[0], "UserDefinedName"));
  std::optional<DNSBackup> backup = readDNSBackup(runDir_);
  snap.primaryOverridden = !name.empty() && backup && backup->count(name);
  std::vector<std::string> candidates;
  if (!name.empty()) candidates = manualFrom(runner_, backup, name);
  // The network's own offer for the service; it may hold the TUN DNS
  // address too when another layer mirrors the override into it.
  if (usableDNS(candidates, tunDNS).empty()) {
    candidates = scutilArray(scutilFind(service[1], "ServerAddresses"));
  }
  std::string router(scutilText(global[0], "Router"));
  if (usableDNS(candidates, tunDNS).empty() && !router.empty()) candidates = {router};
  snap.dns = usableDNS(candidates, tunDNS);
  return snap;
}

std::vector<std::string> SystemDNS::manualDNS(std::string_view service) {
  return manualFrom(runner_, readDNSBackup(runDir_), service);
}

}  // namespace ql
