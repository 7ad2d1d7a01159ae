// The data files the application hands over: flat directories "rulesets" and
// "flip" under the run directory, written, listed with digests and pruned.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ql {

// The run directory under a data directory.
std::string runDirOf(const std::string& dataDir);

// Creates run, run/rulesets and run/flip (with parents, mode 0755 less the
// umask); stops at the first failure.
Status ensureDirs(const std::string& dataDir);

// The full path of a data file name ("rulesets/<file>" or "flip/<file>"), or
// "write-file: name must be rulesets/<file> or flip/<file>".
Result<std::string> dataPath(const std::string& runDir, std::string_view name);

// Stores one data file atomically with mode 0644.
Status writeDataFile(const std::string& dataDir, std::string_view name, std::string_view data);

// Data file name to lower-case hexadecimal SHA-256, for every regular file
// with a valid name; unreadable entries are left out.
std::map<std::string, std::string> listDataFiles(const std::string& runDir);

// Deletes every regular file in both directories whose name is not in
// `keep` (hidden ones included); failures are ignored.
void pruneDataFiles(const std::string& runDir, const std::vector<std::string>& keep);

// Hexadecimal SHA-256 of a file's contents, streamed; error when unreadable.
Result<std::string> sha256File(const std::string& path);

}  // namespace ql
