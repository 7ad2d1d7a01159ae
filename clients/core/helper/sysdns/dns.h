// The system DNS override: every enabled network service is pointed at the
// TUN DNS address through /usr/sbin/networksetup, after its previous manual
// setting has been saved in the DNS backup "dns-backup.json" in the run
// directory. The backup file is the only state; while it exists a restore is
// owed, and every later restore finishes the job, even after a crash.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/helper/sysdns/network.h"
#include "common/error.h"
#include "common/process.h"

namespace ql {

// Service name (as networksetup lists it) -> that service's manual DNS
// servers before the first override, in networksetup's order; an empty list
// means the service had none.
using DNSBackup = std::map<std::string, std::vector<std::string>>;

// runDir joined with "dns-backup.json".
std::string dnsBackupPath(std::string_view runDir);

// runDir joined with "dns-tun": the TUN DNS address of the override in force,
// as text, written before the backup and removed after it.
std::string dnsTunPath(std::string_view runDir);

// The backup's file form: one compact JSON object, members in ascending
// byte order, each an array of strings.
std::string encodeDNSBackup(const DNSBackup& backup);

// Parses the file form. The root must be an object whose members are arrays
// of strings or null (read as empty); anything else is an error.
Result<DNSBackup> parseDNSBackup(std::string_view text);

// The backup on disk, or nothing when it cannot be read or parsed. Takes no
// lock: the file is only ever replaced whole.
std::optional<DNSBackup> readDNSBackup(const std::string& runDir);

// True when the backup path exists, that is while a restore is owed.
bool dnsBackupPending(const std::string& runDir);

// The enabled network services in networksetup's order (disabled ones, listed
// with a leading "*", are left out), or the tool's failure.
Result<std::vector<std::string>> networkServices(Runner& runner);

// The manual DNS servers of one service as networksetup prints them (lines
// that are IP addresses, zones allowed, trimmed), or the tool's failure. The
// tool's sentence for "no servers set" yields an empty list.
Result<std::vector<std::string>> serviceDNS(Runner& runner, std::string_view service);

// Sets the service's manual DNS servers; an empty list clears them ("Empty").
// Fails with "networksetup NAME: REASON OUTPUT", OUTPUT being the tool's
// combined output trimmed (possibly empty, after the blank).
Status setServiceDNS(Runner& runner, std::string_view service,
                     const std::vector<std::string>& servers);

// The system's DNS as the helper drives it: the runner that starts the tools
// and the run directory that holds the backup and the remembered TUN
// address. Override and restore take the object's lock, so they never
// interleave; one object serves the whole process (callers hold the
// helper's `mu` first). Copies are not allowed: a second lock would let two
// overrides interleave.
class SystemDNS {
 public:
  // `runner` must outlive the object.
  SystemDNS(Runner& runner, std::string runDir);
  SystemDNS(const SystemDNS&) = delete;
  SystemDNS& operator=(const SystemDNS&) = delete;

  const std::string& runDir() const { return runDir_; }

  // Points every enabled service at `tunDNS`. Services missing from the
  // backup are read and added, and `tunDNS` (dnsTunPath) and the whole backup
  // are written (0600, atomically, durably) before any service changes; when
  // listing, reading or writing fails, no service has changed. Failures to
  // set services do not stop the others; their messages are joined by line
  // feeds. The backup stays on disk in every case.
  Status override(std::string_view tunDNS);

  // Gives every backed-up service its saved setting back and deletes the
  // backup; members whose restore failed while their service still exists
  // (or the services could not be listed) are kept in the file for a later
  // call. No backup: nothing happens. An unparsable backup is logged and
  // deleted. When the backup could not give every enabled service its
  // setting back (an unparsable backup, a failed member, a renamed service),
  // each such service whose manual DNS is exactly the remembered TUN address
  // is set to "Empty" and logged. Failures are logged, not returned.
  void restore();

  // True while a restore is owed (dnsBackupPending).
  bool pending() const;

  // The TUN DNS address of the override in force as remembered on disk, or
  // empty when none is known.
  std::string tunAddress() const;

  // Reads the snapshot: the primary service's manual DNS (from the backup
  // when it has the service, else from networksetup), else the resolver
  // addresses the system holds for it, else the router; the first source
  // that leaves a usable address wins. `tunDNS` is left out everywhere
  // (empty: nothing is left out on that ground). Never fails; runs scutil at
  // most twice and networksetup at most once.
  //
  // `primaryGuess`, when not empty, is the primary service a caller saw
  // last: its keys are asked for in the same scutil run as the global ones,
  // so that while the primary service stays the same one run is enough (a
  // tool start costs far more than a few more lines of output). A wrong
  // guess only costs the second run; the snapshot is the same either way.
  NetworkSnapshot snapshot(std::string_view tunDNS, std::string_view primaryGuess = {});

  // The manual DNS servers of `service` as the user set them: the backup's
  // member when the backup has one (even empty), else what networksetup
  // reports, else nothing.
  std::vector<std::string> manualDNS(std::string_view service);

 private:
  Runner& runner_;
  const std::string runDir_;
  std::mutex mu_;
};

}  // namespace ql
