// The system DNS override: every enabled network service is pointed at the
// TUN DNS address through networksetup, after its previous manual setting
// has been saved in the DNS backup (dns_backup.h). The backup file is the
// state that outlives the process; while it exists a restore is owed, and
// every later restore finishes the job, even after a crash.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/helper/sysdns/dns_backup.h"
#include "clients/core/helper/sysdns/network.h"
#include "common/error.h"
#include "common/process.h"

namespace ql {

// The system's DNS as the helper drives it: the runner that starts the tools
// and the run directory that holds the backup and the remembered TUN
// address. One object serves the whole process and has no lock of its own:
// every call, `pending` included, must come under the one lock that
// serialises the helper's work (the helper's `mu`), so an override and a
// restore never interleave. Copies are not allowed: two objects would
// remember different things about the same files.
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
  // feeds. A service whose read or set failed and that a new listing no
  // longer holds vanished meanwhile: it is skipped and logged, not a
  // failure. The backup stays on disk in every case. Something at the backup
  // or TUN path that is not a small regular file is logged and moved aside
  // first.
  Status override(std::string_view tunDNS);

  // Gives every backed-up service its saved setting back and deletes the
  // backup; members whose restore failed while their service still exists
  // (or the services could not be listed) are kept in the file for a later
  // call. No backup: nothing happens. An unparsable backup is logged and
  // deleted; one that is not a small regular file is logged and moved aside
  // for inspection. When the backup could not give every enabled service its
  // setting back (an unreadable backup, a failed member, a renamed service),
  // each such service whose manual DNS is exactly the remembered TUN address
  // is set to "Empty" and logged. A backup whose settings were all given back
  // but which cannot be removed (a read-only run directory) is remembered
  // for the life of the object and logged once: neither this nor `pending`
  // acts on it again, so no restored setting is ever imposed twice. Failures
  // are logged, not returned.
  void restore();

  // True while a restore is owed: something is at the backup path that a
  // restore has not already finished with.
  bool pending() const;

  // The TUN DNS address of the override in force as remembered on disk (or,
  // when that file is missing or unreadable, by this object), or empty when
  // none is known.
  std::string tunAddress();

  // Reads the snapshot: the primary service's manual DNS (from the backup
  // when it has the service, else from networksetup), else the resolver
  // addresses the network offers it, else the router; the first source that
  // leaves a usable address wins. `tunDNS` is left out everywhere (empty:
  // nothing is left out on that ground). Also reports the primary service's
  // manual setting as the store holds it now and whether the backup covers
  // that service, for spotting an override changed behind our back. Never
  // fails; runs scutil at most twice and networksetup at most once.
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
  // Identifies one file on disk: a backup rewritten by writeFile is a new
  // file even with the same bytes.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime = 0;
    bool operator==(const FileId& o) const;
  };
  static std::optional<FileId> fileIdOf(const std::string& path);

  std::optional<DNSBackup> readBackupForOverride();
  void restoreFrom(DNSBackup backup);
  void giveUpUnreadableBackup(const std::string& why);
  void finishRestore();
  void settle(const std::string& why);
  // `saved`: the services the backup had a setting for, which are left to
  // their member whatever became of it.
  void clearStrayOverrides(const std::vector<std::string>& services,
                           const std::vector<std::string>& saved);

  Runner& runner_;
  const std::string runDir_;
  // The address the last override pointed at; stands in for "dns-tun" when
  // that file cannot be read.
  std::string lastTun_;
  // Members given back while the file still lists them (it could not be
  // rewritten): never set again from this file.
  DNSBackup given_;
  // The backup file a restore has finished with but could not remove.
  std::optional<FileId> settled_;
};

}  // namespace ql
