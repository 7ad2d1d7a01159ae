// The names the helper keeps for itself in its data directory and its run
// directory: what the kernel, which runs as root and may write wherever its
// configuration says, must never create, replace or remove.
//
// One list for every part of the helper: a new file of the helper's in
// either directory is one line here. A name covers its siblings too (the
// ".tmp" copy a replacement is written to, a copy moved aside as
// ".unreadable" or ".unreadable.N", the previous log ".1"): whatever begins
// with the name and a dot.
#pragma once

#include <cstdint>
#include <string_view>

namespace ql::config {

enum class HelperDir : uint8_t { Data, Run };

struct HelperFile {
  HelperDir dir;
  std::string_view name;
};

// Each name once, for the unit that keeps the file and for the list below.
inline constexpr std::string_view kLockFile = "helper.lock";  // one helper per data directory
inline constexpr std::string_view kConfigFile = "config.json";  // what the kernel runs with
inline constexpr std::string_view kVettedConfigFile = "vetted-config.json";  // for the reloads
inline constexpr std::string_view kBackupFile = "dns-backup.json";  // what a restore gives back
inline constexpr std::string_view kTunFile = "dns-tun";  // the TUN DNS address in force
inline constexpr std::string_view kKernelLog = "kernel.log";  // and "kernel.log.1", the previous
inline constexpr std::string_view kKernelPid = "kernel.pid";
inline constexpr std::string_view kKernelLaunch = "kernel.launch";  // a launch under way

inline constexpr HelperFile kHelperFiles[] = {
    {HelperDir::Data, kLockFile},  {HelperDir::Run, kConfigFile}, {HelperDir::Run, kVettedConfigFile},
    {HelperDir::Run, kBackupFile}, {HelperDir::Run, kTunFile},    {HelperDir::Run, kKernelLog},
    {HelperDir::Run, kKernelPid},  {HelperDir::Run, kKernelLaunch},
};

// Names the vetting pins in the run directory for one option each: the
// kernel's cache file, and the ACME storage of an inbound that gives none.
inline constexpr std::string_view kPinnedCacheFile = "cache.db";
inline constexpr std::string_view kPinnedACME = "acme";

// The run directory's data-file directories, which the helper fills from
// write-file and the kernel reads.
inline constexpr std::string_view kDataFileDirs[] = {"rulesets", "flip"};

// True when the directory entry `name` in `dir` is the helper's: one of
// kHelperFiles or a sibling of one, compared in the normal form of member
// names (simple lower case) and without the code points HFS+ ignores, so
// that another spelling that a case-insensitive file system takes for the
// same file counts too.
bool helperName(HelperDir dir, std::string_view name);

// True when `name` is `reserved` or one of its siblings, in that form.
bool reservedName(std::string_view name, std::string_view reserved);

// True when `name` ends in ".tmp" in that form: the name of the temporary
// copy that replaces a file of that name without the suffix.
bool temporaryName(std::string_view name);

}  // namespace ql::config
