#include "clients/core/helper/config/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "clients/core/helper/config/address.h"
#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/option_rules.h"
#include "common/exetrust.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Member;
using config::Node;
namespace opt = config::opt;
namespace schema = config::schema;
using schema::Place;
using schema::Rule;

// As many links as the system follows in one path before it gives up.
constexpr int kMaxLinks = 40;

std::string readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The deepest existing ancestor, found by trying `path` and then each
// shorter prefix; for relative paths.
std::string resolveByPrefixes(std::string_view path) {
  std::string c(path), rest;
  for (;;) {
    if (auto s = realPath(c)) return rest.empty() ? *s : joinPath(*s, rest);
    std::string parent = dirName(c);
    if (parent == c) return std::string(path);
    rest = rest.empty() ? lastElement(c) : joinPath(lastElement(c), rest);
    c = std::move(parent);
  }
}

bool below(std::string_view r, std::string_view dir) {
  return r == dir || (r.size() > dir.size() && r.starts_with(dir) && r[dir.size()] == '/');
}

// A file by identity: the same directory reached through another spelling
// (another case on a case-insensitive file system, another Unicode form, a
// bind mount, a hard link) is the same device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Why the missing entry that a path would create in directory `dir` could be
// put there first by someone other than root, or empty: in a directory that
// others may write, sticky or not, anyone may create a name (a link to
// anywhere) before the kernel does.
std::string creatableByOthers(const std::string& dir, const struct stat* known) {
  struct stat st;
  if (known == nullptr) {
    if (lstat(dir.c_str(), &st) != 0) return std::string();
    known = &st;
  }
  if (!S_ISDIR(known->st_mode)) return std::string();  // nothing is created below a file
  std::string why;
  if (known->st_uid != 0) {
    why = "is owned by uid " + std::to_string(known->st_uid);
  } else if (known->st_mode & S_IWOTH) {
    why = "is writable by every user";
  } else if (known->st_mode & S_IWGRP) {
    why = "is writable by group " + std::to_string(known->st_gid);
  } else {
    return std::string();
  }
  return "would be created in " + dir + ", which " + why;
}

// Resolves absolute paths element by element from the root, as the system
// does when it opens them: a link is followed before a ".." that comes
// after it is applied, and its text is followed even when its target does
// not exist, since the kernel would then create the target. For a path that
// exists this is its real path; for one that does not, the walk stops at
// the first missing element and the rest is joined on. One lstat per
// element; directories already resolved are remembered, so the many paths
// of one document that share a directory cost one lstat each.
//
// The walk also notes the first entry on the way that someone other than
// root could change (notRootOnly, the rule programs run as root are held
// to), and a missing entry that such a one could create first: through
// either, the path could be redirected after it was judged.
class PathResolver {
 public:
  // What stat() says of a resolved path, where the walk that resolved it
  // already knows: its identity when the walk's last lstat was of the path
  // itself and found no link, or that it does not exist when an element of
  // it was not found. Saves a system call per path; most paths of a
  // configuration name files that do not exist yet.
  enum class Known : uint8_t { Nothing, Exists, Missing };
  struct Resolved {
    Resolved() = default;
    explicit Resolved(std::string p, Known k = Known::Nothing, FileId i = {}) : path(std::move(p)), known(k), id(i) {}
    std::string path;
    Known known = Known::Nothing;
    FileId id;  // when Known::Exists
    // "leads through X, which ..." or "would be created in X, which ...":
    // the first place on the way that a user other than root controls.
    std::string changeable;
  };

  PathResolver() {
    struct stat st;
    if (lstat("/", &st) == 0) {
      if (std::string why = notRootOnly(st); !why.empty()) root_.changeable = "leads through /, which " + why;
      root_.st = st;
      root_.stKnown = true;
    }
  }

  std::string resolve(std::string_view path) { return resolveKnown(path).path; }

  Resolved resolveKnown(std::string_view path) {
    if (path.empty() || path[0] != '/') return Resolved{resolveByPrefixes(path)};
    size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return walk(root_, std::string(path)).resolved;
    std::string parent(path.substr(0, slash + 1));
    auto it = dirs_.find(parent);
    if (it == dirs_.end()) it = dirs_.emplace(parent, walk(root_, parent)).first;
    const Walked& dir = it->second;
    if (!dir.complete) {
      // `name` is a plain element: the path stays below the missing one.
      Known known = dir.resolved.known == Known::Missing ? Known::Missing : Known::Nothing;
      Resolved r{joinPath(dir.resolved.path, name), known};
      r.changeable = dir.resolved.changeable;
      return r;
    }
    return walk(From{dir.resolved.path, dir.resolved.changeable, dir.st, dir.stKnown}, std::string(name)).resolved;
  }

 private:
  // Where a walk starts: a resolved directory, what the walk to it found,
  // and its lstat when known.
  struct From {
    std::string done = "/";
    std::string changeable;
    struct stat st {};
    bool stKnown = false;
  };
  struct Walked {
    Resolved resolved;  // the resolved ancestor joined with the rest
    bool complete;      // every element exists
    struct stat st {};  // of the resolved path, when complete and stKnown
    bool stKnown = false;
  };

  // Follows the elements of `rest` from `from`.
  static Walked walk(From from, std::string rest) {
    int links = 0;
    std::string done = std::move(from.done), changeable = std::move(from.changeable);
    struct stat last = from.st;  // lstat of `done` itself, when it was the last one
    bool lastKnown = from.stKnown;
    auto finish = [&](Walked w) {
      w.resolved.changeable = std::move(changeable);
      return w;
    };
    for (size_t i = 0; i < rest.size();) {
      size_t j = std::min(rest.find('/', i), rest.size());
      std::string element = rest.substr(i, j - i);
      i = std::min(j + 1, rest.size());
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        done = dirName(done);  // `done` has no links left, so this is its real parent
        lastKnown = false;
        continue;
      }
      std::string next = done;
      if (next.size() > 1) next.push_back('/');
      next.append(element);
      struct stat st;
      if (lstat(next.c_str(), &st) != 0) {
        int error = errno;
        if (changeable.empty()) changeable = creatableByOthers(done, lastKnown ? &last : nullptr);
        return finish(missing(next, rest.substr(i), error));
      }
      if (changeable.empty()) {
        if (std::string why = notRootOnly(st); !why.empty()) changeable = "leads through " + next + ", which " + why;
      }
      if (!S_ISLNK(st.st_mode)) {
        done = std::move(next);
        last = st;
        lastKnown = true;
        continue;
      }
      lastKnown = false;
      std::string target = readLink(next);
      // A loop fails the kernel's open as it fails here: nothing is written.
      if (target.empty() || ++links > kMaxLinks) return finish(Walked{Resolved{joinPath(next, rest.substr(i))}, false});
      // Not `done = "/"`, which GCC 12 at -O3 misreads as an overlapping
      // copy (-Wrestrict).
      if (target[0] == '/') done = std::string(1, '/');
      rest = target + "/" + rest.substr(i);
      i = 0;
    }
    if (lastKnown) {
      Walked w{Resolved{done, Known::Exists, FileId{last.st_dev, last.st_ino}}, true, last, true};
      return finish(std::move(w));
    }
    return finish(Walked{Resolved{done}, true});
  }

  // The walk stopped at `next`, which lstat could not find. Any path below
  // it fails stat alike, but a ".." in `rest` may lead back out of it.
  static Walked missing(const std::string& next, std::string_view rest, int error) {
    std::string path = joinPath(next, rest);
    bool gone = (error == ENOENT || error == ENOTDIR) && below(path, next);
    return Walked{Resolved{path, gone ? Known::Missing : Known::Nothing}, false};
  }

  From root_;
  std::unordered_map<std::string, Walked> dirs_;
};

bool hasDotDot(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

bool idOf(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id = FileId{st.st_dev, st.st_ino};
  return true;
}

template <size_t N>
bool among(std::string_view s, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

std::string quoted(std::string_view key, std::string_view value) {
  return "config: " + std::string(key) + " " + quote(value);
}

// What an option does with its path, for the rules that depend on it.
enum class Pin : uint8_t { None, CacheFile, ACME };
struct PathUse {
  bool served = false;    // served to the network: even "" names a directory
  bool hosts = false;     // the kernel's own default "/etc/hosts" is allowed
  bool program = false;   // run by the kernel
  bool readOnly = false;  // only read: a file that every user may read is no secret
  bool acme = false;      // ACME storage, which no served directory may hold
  Pin pin = Pin::None;    // the one option allowed its pinned name in the run directory
};

// A root-owned file that every user may read, reached only through entries
// that only root can change (checkRootOnly, as for programs root runs): the
// system's certificate bundle, say. Reading it as root reveals nothing.
bool readableByAll(const std::string& path) {
  if (!checkRootOnly(path).ok()) return false;
  std::optional<std::string> real = realPath(path);
  struct stat st;
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IROTH)) return false;
  for (std::string d = dirName(*real);; d = dirName(d)) {
    if (::stat(d.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (d == "/") return true;
  }
}

class Confiner {
 public:
  Confiner(const std::vector<std::string>& allowed, const std::string& base)
      : allowed_(allowed), base_(base), pinnedCache_(joinPath(base, config::kPinnedCacheFile)) {}

  Status walk(const Node& root) {
    std::vector<Item> todo{{&root, Place::Root}};
    while (!todo.empty()) {
      Item it = todo.back();
      todo.pop_back();
      if (it.node->isArray()) {
        Place element = schema::elementPlace(it.place);
        for (const Node& e : it.node->elements()) push(todo, e, element);
      } else if (it.node->isObject()) {
        Status s = object(*it.node, it.place, todo);
        if (!s.ok()) return s;
      }
    }
    // A loopback listener is out of the network's reach only while no
    // entry takes connections from the network: the kernel relays those
    // to 127.0.0.1 like to any other address.
    if (!exposedBy_.empty() && !openListener_.empty()) {
      return Error{"config: " + openListener_ + " has no authentication and would be reachable from the network through " +
                   exposedBy_};
    }
    return servedACME();
  }

  // True when both readings of `path` (see check) resolve below an allowed
  // directory.
  bool under(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    PathResolver::Resolved r;
    if (!inside(path, r)) return false;
    return !hasDotDot(path) || inside(cleanPath(path), r);
  }

 private:
  struct Item {
    const Node* node;
    Place place;
  };
  // A served directory or an ACME storage, as one reading resolved.
  struct Dir {
    std::string key, shown, resolved;
  };
  // The directories the helper keeps, by identity.
  enum class Kept : uint8_t { None, Data, Run, DataFiles };

  // `path` resolved into `r`; true when that is below an allowed directory.
  bool inside(std::string_view path, PathResolver::Resolved& r) {
    if (!dirsResolved_) {
      for (std::string& d : allowed_) d = resolver_.resolve(cleanPath(d));
      baseResolved_ = base_.empty() ? std::string() : resolver_.resolve(base_);
      dirsResolved_ = true;
      findKeptDirectories();
    }
    r = resolver_.resolveKnown(path);
    for (const std::string& d : allowed_) {
      if (below(r.path, d)) return true;
    }
    return false;
  }

  // Entries of directory `dir` that pass `keep` go into helperFiles_.
  template <class F>
  void keepFilesOf(const std::string& dir, F keep) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || !keep(name)) continue;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        helperFiles_.push_back(FileId{st.st_dev, st.st_ino});
      }
    }
    ::closedir(d);
  }

  // The data directories (the allowed ones), the run directory and its
  // data-file directories, every directory that holds the run directory,
  // and the helper's files, all by identity; so is the kernel's cache file.
  void findKeptDirectories() {
    for (const std::string& d : allowed_) {
      FileId id;
      if (!idOf(d, id)) continue;
      dataIds_.push_back(id);
      keepFilesOf(d, [](std::string_view n) { return config::helperName(config::HelperDir::Data, n); });
    }
    if (baseResolved_.empty() || !idOf(baseResolved_, runId_)) return;
    runKnown_ = true;
    // Its files by identity too: a hard link elsewhere is the same file.
    // Every one but the kernel's cache file counts, listed or not.
    keepFilesOf(baseResolved_, [](std::string_view n) { return n != config::kPinnedCacheFile; });
    cacheKnown_ = idOf(joinPath(baseResolved_, config::kPinnedCacheFile), cacheId_);
    for (std::string_view n : config::kDataFileDirs) {
      FileId id;
      if (idOf(joinPath(baseResolved_, n), id)) dataFileIds_.push_back(id);
    }
    for (std::string d = baseResolved_;;) {
      FileId id;
      if (idOf(d, id)) holders_.push_back(id);
      std::string up = dirName(d);
      if (up == d) break;
      d = std::move(up);
    }
  }

  // The identity of directory `dir`, remembered: many paths share one.
  bool dirId(const std::string& dir, FileId& id) {
    auto it = dirIds_.find(dir);
    if (it == dirIds_.end()) {
      FileId found;
      bool ok = idOf(dir, found);
      it = dirIds_.emplace(dir, ok ? std::optional<FileId>(found) : std::nullopt).first;
    }
    if (!it->second) return false;
    id = *it->second;
    return true;
  }

  Kept kept(const std::string& dir) {
    if (!runKnown_ && dir == baseResolved_) return Kept::Run;
    FileId id;
    if (!dirId(dir, id)) return Kept::None;
    if (runKnown_ && id == runId_) return Kept::Run;
    for (const FileId& d : dataFileIds_) {
      if (id == d) return Kept::DataFiles;
    }
    for (const FileId& d : dataIds_) {
      if (id == d) return Kept::Data;
    }
    return Kept::None;
  }

  // The helper's files, what holds its run directory, and the names it
  // keeps in its directories are out of the kernel's reach: judged on the
  // resolved path by identity, never by spelling, so another case on a
  // case-insensitive file system, another Unicode form, a bind mount or a
  // hard link does not help.
  Status ownFiles(std::string_view key, const std::string& q, const PathResolver::Resolved& resolved, PathUse use) {
    const std::string& r = resolved.path;
    FileId id;
    bool exists = identity(resolved, id);
    if (!runKnown_ && below(baseResolved_, r)) return Error{quoted(key, q) + " holds the helper's run directory"};
    if (exists) {
      for (const FileId& h : holders_) {
        if (id == h) return Error{quoted(key, q) + " holds the helper's run directory"};
      }
      for (const FileId& f : helperFiles_) {
        if (id == f) return Error{quoted(key, q) + " names a file of the helper"};
      }
      if (cacheKnown_ && id == cacheId_ && use.pin != Pin::CacheFile) return pinnedName(key, q, Pin::CacheFile);
    }
    // Each element of the path that stands, or would be created, directly
    // in one of the helper's directories.
    for (std::string d = r;;) {
      std::string up = dirName(d);
      if (up == d) return Status();
      Status s = standing(key, q, kept(up), lastElement(d), d == r ? exists : dirId(d, id), d == r, use);
      if (!s.ok()) return s;
      d = std::move(up);
    }
  }

  // Element `e` of a path, directly in a directory of kind `where`; `last`
  // when the path names `e` itself, `exists` when `e` is there.
  Status standing(std::string_view key, const std::string& q, Kept where, std::string_view e, bool exists, bool last,
                  PathUse use) {
    switch (where) {
      case Kept::None:
        return Status();
      case Kept::Data:
        if (config::helperName(config::HelperDir::Data, e)) return Error{quoted(key, q) + " names a file of the helper"};
        return Status();
      case Kept::DataFiles:
        // The kernel must not make what would block write-file: anything
        // in place of a data file's temporary copy, or a directory where a
        // data file would go (the parents of what it writes, or the
        // directory an option names).
        if (use.readOnly) return Status();
        if (config::temporaryName(e)) return Error{quoted(key, q) + " names a data file's temporary copy"};
        if (!exists && (!last || (!use.served && namesDirectory(key)))) {
          return Error{quoted(key, q) + " would make a directory among the data files"};
        }
        return Status();
      case Kept::Run:
        break;
    }
    // A name of the helper's is refused whether its file exists now or
    // not: a directory the kernel made there would stand in the helper's
    // way later.
    if (config::helperName(config::HelperDir::Run, e)) return Error{quoted(key, q) + " names a file of the helper"};
    if (config::reservedName(e, config::kPinnedCacheFile)) {
      return use.pin == Pin::CacheFile ? Status() : pinnedName(key, q, Pin::CacheFile);
    }
    if (config::reservedName(e, config::kPinnedACME)) {
      return use.pin == Pin::ACME ? Status() : pinnedName(key, q, Pin::ACME);
    }
    // A subdirectory of the run directory is the kernel's ("rules/geo.db");
    // a name directly in it could be the helper's next file.
    if (!last) return Status();
    return Error{quoted(key, q) + (exists ? " is" : " would be created") +
                 " in the helper's run directory; name a file in the data directory"};
  }

  // "directory", "data_directory", "certificate_directories"...
  static bool namesDirectory(std::string_view key) {
    return key.ends_with("directory") || key.ends_with("directories");
  }

  static Error pinnedName(std::string_view key, const std::string& q, Pin pin) {
    if (pin == Pin::CacheFile) {
      return Error{quoted(key, q) + " names the kernel's cache file, which only experimental.cache_file may name"};
    }
    return Error{quoted(key, q) + " names the run directory's ACME storage, which only an ACME data_directory may name"};
  }

  // No served directory may be, hold or lie in an ACME storage: it would
  // hand out the account key and the certificates' private keys.
  Status servedACME() const {
    for (const Dir& s : served_) {
      for (const Dir& a : acme_) {
        if (below(a.resolved, s.resolved) || below(s.resolved, a.resolved)) {
          return Error{quoted(s.key, s.shown) + " would serve the ACME storage " + quote(a.shown)};
        }
      }
    }
    return Status();
  }

  static bool identity(const PathResolver::Resolved& r, FileId& id) {
    switch (r.known) {
      case PathResolver::Known::Exists:
        id = r.id;
        return true;
      case PathResolver::Known::Missing:
        return false;
      case PathResolver::Known::Nothing:
        break;
    }
    return idOf(r.path, id);
  }

  static void push(std::vector<Item>& todo, const Node& n, Place place) {
    if (n.isArray() || n.isObject()) todo.push_back(Item{&n, place});
  }

  Status object(const Node& n, Place place, std::vector<Item>& todo) {
    if (place == Place::FreeMap) {
      for (const Member& m : n.fields()) push(todo, m.value, Place::Other);
      return Status();
    }
    // Only the rules of a known place read the type; elsewhere it is
    // looked up only for a "path" member.
    const Node* type = place == Place::Other ? nullptr : config::Tree::find(n, opt::kType);
    std::string_view t = type && type->isString() ? type->str() : std::string_view();
    Status s = entry(n, place, type);
    if (!s.ok()) return s;
    schema::Rows rows(place, t);
    for (const Member& m : n.fields()) {
      std::string_view k = m.key();
      if (const schema::Option* o = rows.find(k)) {
        s = apply(*o, place, k, m.value, todo);
        if (!s.ok()) return s;
        continue;
      }
      if (k == opt::kPath && urlPathType(n, place, type)) continue;
      if (fileKey(k)) {
        s = paths(k, m.value, todo, PathUse{});
        if (!s.ok()) return s;
        continue;
      }
      if (place != Place::Other && (m.value.isObject() || m.value.isArray())) {
        push(todo, m.value, schema::memberPlace(place, k));
      } else {
        push(todo, m.value, Place::Other);
      }
    }
    return Status();
  }

  // True when "path" in object `n` is a URL's path, not a file's.
  static bool urlPathType(const Node& n, Place place, const Node* type) {
    if (place == Place::Other) type = config::Tree::find(n, opt::kType);
    return type && type->isString() && among(type->str(), opt::kURLPathTypes);
  }

  // The rules on a whole entry: its type, and whether it takes connections
  // from the network or opens a listener without authentication.
  Status entry(const Node& n, Place place, const Node* type) {
    switch (place) {
      case Place::ClashAPI: {
        const Node* controller = config::Tree::find(n, opt::kExternalController);
        const Node* secret = config::Tree::find(n, opt::kSecret);
        bool noSecret = secret == nullptr || (secret->isString() && secret->size == 0);
        if (controller && controller->isString() && controller->size > 0 && noSecret) {
          openListener_ = "clash_api.external_controller";
        }
        return Status();
      }
      case Place::Debug:
      case Place::V2RayAPI: {
        const Node* listen = config::Tree::find(n, opt::kListen);
        if (listen && listen->isString() && listen->size > 0) {
          openListener_ = place == Place::Debug ? "debug.listen" : "v2ray_api.listen";
        }
        return Status();
      }
      default:
        break;
    }
    if (!schema::typed(place)) return Status();
    std::string_view kind = schema::placeName(place);
    if (type == nullptr) {
      if (schema::untypedAllowed(place)) return Status();
      return Error{"config: " + std::string(kind) + " type \"\" is not supported"};
    }
    if (!type->isString()) return Error{"config: " + std::string(kind) + " type is not a string"};
    std::string_view t = type->str();
    if (const schema::Type* known = schema::findType(place, t); known == nullptr || known->refused) {
      return Error{"config: " + std::string(kind) + " type " + quote(t) + " is not supported"};
    }
    auto name = [&] {
      const Node* tag = config::Tree::find(n, opt::kTag);
      return std::string(kind) + " " + quote(tag && tag->isString() ? tag->str() : t);
    };
    if (place == Place::Endpoint && exposedBy_.empty()) exposedBy_ = name();
    if (place == Place::Inbound && t != opt::kTun && exposedBy_.empty()) {
      const Node* listen = config::Tree::find(n, opt::kListen);
      if (listen && listen->isString() && listen->size > 0 && !loopbackIP(listen->str())) exposedBy_ = name();
    }
    if (place == Place::Service && schema::managementService(t)) openListener_ = "services " + std::string(t);
    // Without a directory the file server serves the kernel's working
    // directory, which is the run directory.
    if (place == Place::Masquerade && t == opt::kMasqueradeFile && config::Tree::find(n, opt::kDirectory) == nullptr) {
      return check(opt::kDirectory, "", PathUse{.served = true});
    }
    return Status();
  }

  Status apply(const schema::Option& o, Place place, std::string_view k, const Node& v, std::vector<Item>& todo) {
    switch (o.rule) {
      case Rule::Path:
      case Rule::PathList:
        return paths(k, v, todo, PathUse{.readOnly = onlyReads(o)});
      case Rule::WritePath:
        return paths(k, v, todo, writeUse(place, k));
      case Rule::ServedDir:
        return paths(k, v, todo, PathUse{.served = true});
      case Rule::HostsList:
        return paths(k, v, todo, PathUse{.hosts = true, .readOnly = onlyReads(o)});
      case Rule::Program:
        return paths(k, v, todo, PathUse{.program = true});
      case Rule::Netns:
        if (v.isString() && v.str().find('/') != std::string_view::npos) return check(k, v.str(), PathUse{});
        return Status();
      case Rule::PrivateDir:
        if (v.isString() && v.size > 0) {
          return Error{quoted(k, v.str()) + " must be empty: the kernel then makes a private one"};
        }
        break;
      case Rule::Relay:
        return relay(k, v);
      case Rule::RelayMap:
        if (v.isObject()) {
          for (const Member& m : v.fields()) {
            Status s = relay(k, m.value);
            if (!s.ok()) return s;
          }
        }
        return Status();
      case Rule::RelayAddress:
        if (v.isString() && v.size > 0 && reachesThisMachine(v.str())) {
          return Error{quoted(k, v.str()) + " must not lead to this machine"};
        }
        return Status();
      case Rule::WildcardSNI:
        if (v.isString() && v.str() == "all") {
          return Error{quoted(k, v.str()) + " would relay unauthenticated clients to any host"};
        }
        return Status();
      case Rule::ChildOptions:
      case Rule::Masquerade:
      case Rule::PluginOpts: {
        // A masquerade's file URL is served; a plugin's certificate read.
        PathUse use = o.rule == Rule::Masquerade ? PathUse{.served = true} : PathUse{.readOnly = onlyReads(o)};
        Status s = vetOption(k, v, named_);
        for (size_t i = 0; s.ok() && i < named_.size(); i++) s = check(k, named_[i], use);
        named_.clear();
        if (!s.ok()) return s;
        break;
      }
      case Rule::FreeMap:
      case Rule::Listener:
      case Rule::Cleaned:
      case Rule::Allowed:
        break;
    }
    push(todo, v, schema::memberPlace(place, k));
    return Status();
  }

  // A relay target ({"server": host, ...}) for clients that have not
  // authenticated: on this machine it would hand them the loopback
  // listeners.
  Status relay(std::string_view k, const Node& v) {
    const Node* server = v.isObject() ? config::Tree::find(v, opt::kServer) : nullptr;
    if (server && server->isString() && reachesThisMachine(server->str())) {
      return Error{"config: " + std::string(k) + ".server " + quote(server->str()) + " must not lead to this machine"};
    }
    return Status();
  }

  // True for an option the kernel only reads (class 1, perhaps a key of
  // class 8), never writes, serves, runs or connects to.
  static bool onlyReads(const schema::Option& o) {
    constexpr uint16_t kReads = schema::c(1), kKeys = schema::c(8);
    return (o.classes & kReads) && (o.classes & ~(kReads | kKeys)) == 0;
  }

  // The ACME storage (and its pinned name), the cache file's pinned name.
  static PathUse writeUse(Place place, std::string_view k) {
    if (place == Place::CacheFile) return PathUse{.pin = Pin::CacheFile};
    if (k == opt::kDataDirectory) return PathUse{.acme = true, .pin = place == Place::ACME ? Pin::ACME : Pin::None};
    return PathUse{};
  }

  // A path, or a list of them: every text element is checked, and a null or
  // empty element refused (the kernel skips it, which hid the list from the
  // checks). A lone empty text leaves the option unset.
  Status paths(std::string_view k, const Node& v, std::vector<Item>& todo, PathUse use) {
    use.program = use.program || schema::programOption(k);
    auto one = [&](std::string_view p) {
      if (use.hosts && p == "/etc/hosts") return Status();
      return check(k, p, use);
    };
    if (v.isString()) return v.size == 0 && !use.served ? Status() : one(v.str());
    if (!v.isArray()) {
      push(todo, v, Place::Other);
      return Status();
    }
    for (const Node& e : v.elements()) {
      if (e.kind == config::Kind::Null || (e.isString() && e.size == 0)) {
        return Error{"config: " + std::string(k) + " must not hold an empty or null path"};
      }
    }
    for (const Node& e : v.elements()) {
      Status s = e.isString() ? one(e.str()) : Status();
      if (!s.ok()) return s;
      push(todo, e, Place::Other);
    }
    return Status();
  }

  Status check(std::string_view key, std::string_view p, PathUse use) {
    // The kernel expands $VAR and ${VAR} in several path options, after
    // this judgement: "${X}/etc" looks relative here.
    if (p.find('$') != std::string_view::npos) {
      return Error{quoted(key, p) + " must not refer to an environment variable"};
    }
    bool absolute = !p.empty() && p[0] == '/';
    if (!absolute && !p.empty() && use.program) return Error{quoted(key, p) + " must be an absolute path"};
    if (!absolute && !p.empty() && p[0] == '\\') return Error{quoted(key, p) + " is not a plain relative path"};
    std::string q = absolute ? std::string(p) : joinPath(base_, p);
    // The kernel's cache file is pinned here by the sanitiser, whatever a
    // link of that name may point to; but a spelling with ".." reaches it
    // only lexically and is judged like any other path.
    bool plain = !hasDotDot(p);
    if (use.pin == Pin::CacheFile && plain && q == pinnedCache_) return Status();
    // The kernel opens some paths as written, the system following each
    // link before the ".." after it, and cleans others first (Go's
    // filepath.Join, Abs and Dir drop "x/.." whatever x is): both readings
    // must pass. Without "..", they are one.
    std::string written = absolute ? std::string(p) : base_ + "/" + std::string(p);
    Status s = reading(key, q, written, use);
    if (s.ok() && !plain) s = reading(key, q, cleanPath(written), use);
    return s;
  }

  // One reading of a path, `q` as the messages show it.
  Status reading(std::string_view key, const std::string& q, const std::string& path, PathUse use) {
    PathResolver::Resolved r;
    if (!inside(path, r)) {
      if (!use.readOnly || !readableByAll(path)) return Error{quoted(key, q) + " is outside the allowed directories"};
      return ownFiles(key, q, r, use);
    }
    if (!r.changeable.empty()) return Error{quoted(key, q) + " " + r.changeable};
    if (use.served) served_.push_back(Dir{std::string(key), q, r.path});
    if (use.acme) acme_.push_back(Dir{std::string(key), q, r.path});
    return ownFiles(key, q, r, use);
  }

  std::vector<std::string> allowed_;  // resolved on first use
  bool dirsResolved_ = false;
  std::string base_;
  std::string baseResolved_;  // resolved with allowed_
  std::vector<std::string> named_;  // paths that vetOption found in one member
  std::string pinnedCache_;
  bool runKnown_ = false, cacheKnown_ = false;
  FileId runId_, cacheId_;
  std::vector<FileId> dataIds_, dataFileIds_;
  std::vector<FileId> holders_;  // the run directory and its ancestors
  std::vector<FileId> helperFiles_;  // every file directly in it, and the helper's in the data directories
  std::vector<Dir> served_, acme_;
  std::unordered_map<std::string, std::optional<FileId>> dirIds_;
  std::string exposedBy_;     // the first entry that takes connections from the network
  std::string openListener_;  // a listener without authentication
  PathResolver resolver_;
};

}  // namespace

Status checkPaths(const Node& value, const std::vector<std::string>& allowedDirs, const std::string& base) {
  return Confiner(allowedDirs, base).walk(value);
}

bool under(std::string_view path, const std::vector<std::string>& dirs) {
  return Confiner(dirs, "").under(path);
}

std::string resolve(std::string_view path) { return PathResolver().resolve(path); }

}  // namespace ql
