// The DNS backup's file, "dns-backup.json" in the run directory: the manual
// DNS settings every service had before the helper first overrode it. Its
// existence means a restore is owed. Beside it, "dns-tun" remembers the TUN
// DNS address of the override in force. Both are the helper's own files;
// what is found at their paths is read as OwnFile reads it (no link
// followed, no blocking, a size cap), since anything else may have put
// something there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fileutil.h"

namespace ql {

// Service name (as networksetup lists it) -> that service's manual DNS
// servers before the first override, in networksetup's order; an empty list
// means the service had none.
using DNSBackup = std::map<std::string, std::vector<std::string>>;

// The largest backup or TUN address file read. A backup of a few hundred
// services is a few kB; far more than that was not written by a helper.
inline constexpr int64_t kMaxDNSFile = 1 << 20;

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

// The backup on disk, or nothing when it is absent, unreadable or does not
// parse. Takes no lock and changes nothing: the file is only ever replaced
// whole.
std::optional<DNSBackup> readDNSBackup(const std::string& runDir);

// True when anything is at the backup path (never followed), that is while a
// restore is owed.
bool dnsBackupPending(const std::string& runDir);

}  // namespace ql
