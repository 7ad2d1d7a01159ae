/*
 * Creates the run directory with its two flat data directories, and writes, digests and prunes the
 * files in them. A name to be written must pass dataPath before it becomes a path. Listing and
 * pruning share one walk over regular files, but only listing applies the name check, so pruning
 * also reaches files that listing hides.
 */
#include "clients/core/helper/service/datafiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/fileutil.h"
#include "common/sha256.h"

namespace ql {
namespace {

constexpr const char* kDataDirs[] = {"rulesets", "flip"};
constexpr char kNameError[] = "write-file: name must be rulesets/<file> or flip/<file>";

// mkdir -p: each missing element is created; an existing directory is fine.
Status mkdirAll(const std::string& path) {
  // stat follows links, so a link to a directory counts as an existing directory.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Climbs until an element exists, then creates downwards: with only /a present, /a/b/run makes
  // /a/b first, then run.
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = mkdirAll(parent);
    if (!s.ok()) return s;
  }
  // EEXIST covers a directory that another process made since the stat.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return Status();
}

// Regular files of one data directory as (name, path), by lstat: links,
// directories and special files are passed over.
template <class Fn>
void forEachRegular(const std::string& runDir, Fn fn) {
  for (const char* dir : kDataDirs) {
    std::string base = joinPath(runDir, dir);
    DIR* d = opendir(base.c_str());
    // A directory that cannot be opened counts as empty, so the other one is still walked.
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      std::string path = base + "/" + entry;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The name has the form "flip/x", the same that dataPath accepts and callers put in `keep`.
      fn(std::string(dir) + "/" + entry, path);
    }
    closedir(d);
  }
}

}  // namespace

std::string runDirOf(const std::string& dataDir) { return joinPath(dataDir, "run"); }

Status ensureDirs(const std::string& dataDir) {
  std::string run = runDirOf(dataDir);
  for (const std::string& d : {run, joinPath(run, "rulesets"), joinPath(run, "flip")}) {
    Status s = mkdirAll(d);
    if (!s.ok()) return s;
  }
  return Status();
}

Result<std::string> dataPath(const std::string& runDir, std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return Error{kNameError};
  std::string_view first = name.substr(0, slash), rest = name.substr(slash + 1);
  bool known = first == "rulesets" || first == "flip";
  // The split is at the first slash, so "rulesets/a/b" leaves "a/b" and is refused for its second
  // slash. The leading-dot rule refuses ".." along with hidden names; rest[0] is read only once
  // rest is known not to be empty.
  if (!known || rest.empty() || rest.find_first_of("/\\") != std::string_view::npos ||
      rest[0] == '.') {
    return Error{kNameError};
  }
  return runDir + "/" + std::string(first) + "/" + std::string(rest);
}

Status writeDataFile(const std::string& dataDir, std::string_view name, std::string_view data) {
  // The name is checked before ensureDirs, so a refused name creates nothing on disk.
  Result<std::string> path = dataPath(runDirOf(dataDir), name);
  if (!path.ok()) return path.error();
  Status s = ensureDirs(dataDir);
  if (!s.ok()) return s;
  return writeFile(*path, data, 0644);
}

Result<std::string> sha256File(const std::string& path) {
  Sha256 digest;
  Status s = readChunks(path, [&digest](std::string_view c) { digest.update(c); });
  if (!s.ok()) return s.error();
  return digest.hexDigest();
}

std::map<std::string, std::string> listDataFiles(const std::string& runDir) {
  std::map<std::string, std::string> files;
  forEachRegular(runDir, [&](const std::string& name, const std::string& path) {
    if (!dataPath(runDir, name).ok()) return;
    Result<std::string> digest = sha256File(path);
    if (digest.ok()) files[name] = *digest;
  });
  return files;
}

void pruneDataFiles(const std::string& runDir, const std::vector<std::string>& keep) {
  // Entries need their directory prefix: "x" alone would not protect flip/x. An empty list deletes
  // the regular files of both directories.
  std::set<std::string> kept(keep.begin(), keep.end());
  forEachRegular(runDir, [&](const std::string& name, const std::string& path) {
    if (!kept.count(name)) unlink(path.c_str());
  });
}

}  // namespace ql
