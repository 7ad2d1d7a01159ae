#include "clients/core/helper/service/datafiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>

#include "clients/core/helper/config/helper_files.h"
#include "common/fileutil.h"
#include "common/sha256.h"

namespace ql {
namespace {

// The helper's one list of its names has them, in this order.
constexpr const auto& kDataDirs = config::kDataFileDirs;
static_assert(std::size(kDataDirs) == 2);
constexpr char kNameError[] = "write-file: name must be rulesets/<file> or flip/<file>";
// How deep a tree found at a temporary name is removed; the helper never
// makes one, so anything deeper is left for an administrator.
constexpr int kMaxTreeDepth = 16;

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

// The run directory and both data-file directories, open and checked. A
// directory that does not exist is left without a descriptor.
struct DataDirs {
  std::string runDir;
  UniqueFd dirs[2];  // in the order of kDataDirs
  std::string shown(int i) const { return runDir + "/" + std::string(kDataDirs[i]); }
};

// Nothing at all at `name`: a directory that is not there yet counts as empty.
bool missing(int atFd, const std::string& name) {
  struct stat st;
  return fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

Result<DataDirs> openDataDirs(const std::string& runDir) {
  DataDirs d;
  d.runDir = runDir;
  if (missing(AT_FDCWD, runDir)) return d;
  Result<int> opened = openCheckedDir(runDir);
  if (!opened.ok()) return opened.error();
  UniqueFd run(*opened);
  for (int i = 0; i < 2; i++) {
    std::string name(kDataDirs[i]);
    if (missing(run.get(), name)) continue;
    Result<int> dir = openCheckedDirAt(run.get(), name, d.shown(i));
    if (!dir.ok()) return dir.error();
    d.dirs[i] = UniqueFd(*dir);
  }
  return d;
}

// Each entry of the directory open at `dirFd` with its status, never
// followed; "." and ".." are passed over.
void forEachEntry(int dirFd, const std::function<void(const char*, const struct stat&)>& fn) {
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* d = fdopendir(copy);
  if (!d) {
    close(copy);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) fn(e->d_name, st);
  }
  closedir(d);
}

// Every regular file of both directories as (name, directory descriptor,
// entry, status).
void forEachRegular(const DataDirs& d,
                    const std::function<void(const std::string&, int, const char*,
                                             const struct stat&)>& fn) {
  for (int i = 0; i < 2; i++) {
    int fd = d.dirs[i].get();
    if (fd < 0) continue;
    forEachEntry(fd, [&](const char* entry, const struct stat& st) {
      if (S_ISREG(st.st_mode)) fn(std::string(kDataDirs[i]) + "/" + entry, fd, entry, st);
    });
  }
}

struct Name {
  int dir;           // index into kDataDirs
  std::string file;  // the entry's name
};

Result<Name> splitName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return Error{kNameError};
  std::string_view first = name.substr(0, slash), rest = name.substr(slash + 1);
  int dir = first == kDataDirs[0] ? 0 : first == kDataDirs[1] ? 1 : -1;
  // A NUL would end the name the system sees before the name we checked.
  if (dir < 0 || rest.empty() || rest.find_first_of(std::string_view("/\\\0", 3)) != rest.npos ||
      rest[0] == '.') {
    return Error{kNameError};
  }
  return Name{dir, std::string(rest)};
}

// The temporary name beside `file`: ".tmp" appended while that fits the
// file system's limit, else a hidden name (no data file name starts with a
// dot), cut back to a whole UTF-8 character.
std::string tempName(int dirFd, const std::string& file) {
  long max = fpathconf(dirFd, _PC_NAME_MAX);
  size_t limit = max > 5 ? static_cast<size_t>(max) : 255;
  if (file.size() + 4 <= limit) return file + ".tmp";
  size_t cut = std::min(file.size(), limit - 5);
  while (cut > 0 && (static_cast<unsigned char>(file[cut]) & 0xC0) == 0x80) cut--;
  // Appended in steps: GCC 12 at -O3 sees a false overlap in "." + text (bug 105651).
  std::string hidden = ".";
  hidden.append(file, 0, cut);
  hidden += ".tmp";
  return hidden;
}

// Removes the tree at `name` in the directory open at `parentFd`, links
// removed as links.
Status removeTree(int parentFd, const std::string& name, const std::string& shown, int depth) {
  if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0) return Status();
  if (errno != ENOTEMPTY && errno != EEXIST) return pathError("remove", shown, errno);
  if (depth >= kMaxTreeDepth) return Error{"remove " + shown + ": too deep"};
  Result<int> opened = openCheckedDirAt(parentFd, name, shown);
  if (!opened.ok()) return opened.error();
  UniqueFd dir(*opened);
  Status s;
  forEachEntry(dir.get(), [&](const char* entry, const struct stat& st) {
    if (!s.ok()) return;
    std::string inner = shown + "/" + entry;
    if (S_ISDIR(st.st_mode)) {
      s = removeTree(dir.get(), entry, inner, depth + 1);
    } else if (unlinkat(dir.get(), entry, 0) != 0) {
      s = pathError("remove", inner, errno);
    }
  });
  if (!s.ok()) return s;
  if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return pathError("remove", shown, errno);
  return Status();
}

// Frees `name`: whatever is there, the kernel's making or a failed write's,
// goes. A regular file is removed too rather than truncated: it may be a
// hard link to a file elsewhere.
Status clearEntry(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : pathError("stat", shown, errno);
  }
  if (S_ISDIR(st.st_mode)) return removeTree(dirFd, name, shown, 0);
  if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return pathError("remove", shown, errno);
  }
  return Status();
}

// The bytes the regular files would take once `name` holds `size` bytes and
// `tmp` is gone.
Status checkRoom(const DataDirs& d, const Name& name, const std::string& tmp, size_t size) {
  int64_t total = static_cast<int64_t>(size);
  forEachRegular(d, [&](const std::string&, int fd, const char* entry, const struct stat& st) {
    bool replaced = fd == d.dirs[name.dir].get() && (name.file == entry || tmp == entry);
    if (!replaced) total += st.st_size;
  });
  if (total <= kMaxDataBytes) return Status();
  return Error{"write-file: the data files would take " + std::to_string(total) +
               " bytes, more than the " + std::to_string(kMaxDataBytes) +
               " allowed; prune-files removes those no longer needed"};
}

Status writeInto(const DataDirs& d, const Name& name, std::string_view data) {
  int dirFd = d.dirs[name.dir].get();
  std::string shownDir = d.shown(name.dir);
  std::string tmp = tempName(dirFd, name.file);
  std::string shownTmp = shownDir;
  shownTmp += '/';
  shownTmp += tmp;
  Status s = checkRoom(d, name, tmp, data.size());
  if (!s.ok()) return s;
  s = clearEntry(dirFd, tmp, shownTmp);
  if (!s.ok()) return s.error("write-file: ");
  Result<int> fd = openUnder(dirFd, shownDir, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd.ok()) return fd.error();
  s = writeAllAndSync(*fd, data, shownTmp);
  if (close(*fd) != 0 && s.ok()) s = pathError("close", shownTmp, errno);
  if (s.ok() && renameat(dirFd, tmp.c_str(), dirFd, name.file.c_str()) != 0) {
    s = Error{"rename " + shownTmp + " " + shownDir + "/" + name.file + ": " + errnoText(errno)};
  }
  if (!s.ok()) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return s;
  }
  return syncDirFd(dirFd, shownDir);
}

}  // namespace

std::string runDirOf(const std::string& dataDir) { return joinPath(dataDir, "run"); }

Status ensureDirs(const std::string& dataDir) {
  Status s = mkdirAll(dataDir);
  if (!s.ok()) return s;
  // Below the data directory nothing is made through a link: a run
  // directory that is not the helper's own would take the configuration
  // and the data-file directories wherever it points.
  std::string run = runDirOf(dataDir);
  if (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", run, errno);
  Result<int> opened = openCheckedDir(run);
  if (!opened.ok()) return opened.error();
  UniqueFd runFd(*opened);
  for (std::string_view name : kDataDirs) {
    std::string d(name);
    if (mkdirat(runFd.get(), d.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return pathError("mkdir", run + "/" + d, errno);
    // A link is judged where the directory is opened.
    struct stat st;
    if (fstatat(runFd.get(), d.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
      return pathError("mkdir", run + "/" + d, ENOTDIR);
    }
  }
  return Status();
}

Result<std::string> dataPath(const std::string& runDir, std::string_view name) {
  Result<Name> n = splitName(name);
  if (!n.ok()) return n.error();
  return runDir + "/" + std::string(kDataDirs[n->dir]) + "/" + n->file;
}

Status writeDataFile(const std::string& dataDir, std::string_view name, std::string_view data) {
  Result<Name> n = splitName(name);
  if (!n.ok()) return n.error();
  Status s = ensureDirs(dataDir);
  if (!s.ok()) return s;
  Result<DataDirs> d = openDataDirs(runDirOf(dataDir));
  if (!d.ok()) return d.error("write-file: ");
  if (d->dirs[n->dir].get() < 0) return pathError("open", d->shown(n->dir), ENOENT);
  return writeInto(*d, *n, data);
}

Result<std::map<std::string, std::string>> listDataFiles(const std::string& runDir) {
  Result<DataDirs> d = openDataDirs(runDir);
  if (!d.ok()) return d.error("files: ");
  std::map<std::string, std::string> files;
  forEachRegular(*d, [&](const std::string& name, int dirFd, const char* entry,
                         const struct stat&) {
    if (!splitName(name).ok()) return;
    // Never through a link, and never blocked by a FIFO swapped in since.
    Result<int> opened = openUnder(dirFd, joinPath(d->runDir, dirName(name)), entry, O_RDONLY);
    if (!opened.ok()) return;
    UniqueFd fd(*opened);
    Sha256 digest;
    Status read = readChunksFrom(fd.get(), name, [&](std::string_view c) { digest.update(c); });
    if (read.ok()) files[name] = digest.hexDigest();
  });
  return files;
}

Status pruneDataFiles(const std::string& runDir, const NameList& keep) {
  Result<DataDirs> d = openDataDirs(runDir);
  if (!d.ok()) return d.error("prune-files: ");
  // The entries are few; the keep list may be millions of names. So the
  // entries are gathered and the list is walked once, holding nothing of it.
  std::map<std::string, std::pair<int, std::string>, std::less<>> doomed;
  forEachRegular(*d, [&](const std::string& name, int dirFd, const char* entry,
                         const struct stat&) { doomed[name] = {dirFd, entry}; });
  for (std::string_view k : keep) {
    if (doomed.empty()) break;
    auto it = doomed.find(k);
    if (it != doomed.end()) doomed.erase(it);
  }
  for (const auto& [name, at] : doomed) unlinkat(at.first, at.second.c_str(), 0);
  return Status();
}

}  // namespace ql
