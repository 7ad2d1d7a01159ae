// The data files the application hands over: flat directories "rulesets" and
// "flip" under the run directory, written, listed with digests and pruned.
//
// Every file is reached relative to the descriptors of the run directory and
// of its data-file directory, each opened without following a link and
// checked once (openCheckedDir: a real directory of root's that nobody else may
// write to); no entry in them is ever followed. A data-file directory that
// is not such a directory is refused by all three commands, naming it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "clients/core/helper/service/protocol.h"
#include "common/error.h"

namespace ql {

// The most the regular files of both data-file directories may take
// together, counted in bytes of content. The largest real rule sets are tens
// of MB (a country database with every list is about 20 MB, the request line
// carries at most 48 MiB of file); 256 MiB holds several of those with room
// to spare, stays well below a gigabyte, and leaves the run directory room
// for the configuration's copies on a small disk.
inline constexpr int64_t kMaxDataBytes = int64_t{256} << 20;

// The run directory under a data directory.
std::string runDirOf(const std::string& dataDir);

// Creates run, run/rulesets and run/flip (with parents, mode 0755 less the
// umask); stops at the first failure. What exists already is left as it is,
// but the run directory must then pass openCheckedDir (its reason is
// returned: "RUN: a symbolic link", ...), and nothing is made through it.
Status ensureDirs(const std::string& dataDir);

// The full path of a data file name ("rulesets/<file>" or "flip/<file>", the
// file name without a NUL), or "write-file: name must be rulesets/<file> or
// flip/<file>".
Result<std::string> dataPath(const std::string& runDir, std::string_view name);

// Stores one data file atomically with mode 0644, through a temporary file
// beside it: the name with ".tmp" appended, or, when that would be longer
// than the file system takes, a hidden name that no data file can have.
// Whatever sits at the temporary name first (a file, a link, a directory
// tree) is removed. Refused, with nothing written, when the directories'
// regular files would take more than kMaxDataBytes afterwards:
// "write-file: the data files would take N bytes, more than the M allowed".
Status writeDataFile(const std::string& dataDir, std::string_view name, std::string_view data);

// Data file name to lower-case hexadecimal SHA-256, for every regular file
// with a valid name; unreadable entries are left out, a missing directory
// counts as empty. Errors: a data-file directory refused as above.
Result<std::map<std::string, std::string>> listDataFiles(const std::string& runDir);

// Deletes every regular file in both directories whose name is not in
// `keep` (hidden ones included); failures to delete are ignored. Errors: a
// data-file directory refused as above (then nothing is deleted). Memory
// grows with the entries of the directories, not with `keep`.
Status pruneDataFiles(const std::string& runDir, const NameList& keep);

}  // namespace ql
