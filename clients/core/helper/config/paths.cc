#include "clients/core/helper/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/option_rules.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Member;
using config::Node;
namespace opt = config::opt;

// The helper's own files in the run directory, with the ".tmp" siblings
// they are written through. The kernel may write anywhere in the data
// directory; over one of these it would forge the record of the user's DNS
// settings or block later starts.
// Every file the helper keeps in the run directory: the kernel's own, the
// launch record, the DNS backup and the remembered TUN DNS address.
constexpr std::string_view kHelperFiles[] = {"config.json",     "kernel.pid", "kernel.log",
                                             "kernel.launch",   "dns-backup.json", "dns-tun"};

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

// Resolves absolute paths element by element from the root, as the system
// does when it opens them: a link is followed before a ".." that comes
// after it is applied, and its text is followed even when its target does
// not exist, since the kernel would then create the target. For a path that
// exists this is its real path; for one that does not, the walk stops at
// the first missing element and the rest is joined on. One lstat per
// element; directories already resolved are remembered, so the many paths
// of one document that share a directory cost one lstat each.
class PathResolver {
 public:
  std::string resolve(std::string_view path) {
    if (path.empty() || path[0] != '/') return resolveByPrefixes(path);
    size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return walk("/", std::string(path)).path;
    std::string parent(path.substr(0, slash + 1));
    auto it = dirs_.find(parent);
    if (it == dirs_.end()) it = dirs_.emplace(parent, walk("/", parent)).first;
    const Walked& dir = it->second;
    if (!dir.complete) return joinPath(dir.path, name);
    return walk(dir.path, std::string(name)).path;
  }

 private:
  struct Walked {
    std::string path;  // the resolved ancestor joined with the rest
    bool complete;     // every element exists
  };

  // Follows the elements of `rest` from the resolved directory `done`.
  static Walked walk(std::string done, std::string rest) {
    int links = 0;
    for (size_t i = 0; i < rest.size();) {
      size_t j = std::min(rest.find('/', i), rest.size());
      std::string element = rest.substr(i, j - i);
      i = std::min(j + 1, rest.size());
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        done = dirName(done);  // `done` has no links left, so this is its real parent
        continue;
      }
      std::string next = done;
      if (next.size() > 1) next.push_back('/');
      next.append(element);
      struct stat st;
      if (lstat(next.c_str(), &st) != 0) return Walked{joinPath(next, rest.substr(i)), false};
      if (!S_ISLNK(st.st_mode)) {
        done = std::move(next);
        continue;
      }
      std::string target = readLink(next);
      // A loop fails the kernel's open as it fails here: nothing is written.
      if (target.empty() || ++links > kMaxLinks) return Walked{joinPath(next, rest.substr(i)), false};
      // Not `done = "/"`, which GCC 12 at -O3 misreads as an overlapping
      // copy (-Wrestrict).
      if (target[0] == '/') done = std::string(1, '/');
      rest = target + "/" + rest.substr(i);
      i = 0;
    }
    return Walked{done, true};
  }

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

bool below(std::string_view r, std::string_view dir) {
  return r == dir || (r.size() > dir.size() && r.starts_with(dir) && r[dir.size()] == '/');
}

class Confiner {
 public:
  Confiner(const std::vector<std::string>& allowed, const std::string& base)
      : allowed_(allowed), base_(base), pinnedCache_(joinPath(base, "cache.db")) {}

  Status walk(const Node& root) {
    std::vector<const Node*> todo{&root};
    while (!todo.empty()) {
      const Node* n = todo.back();
      todo.pop_back();
      if (n->isArray()) {
        for (const Node& e : n->elements()) push(todo, e);
      } else if (n->isObject()) {
        Status s = object(*n, todo);
        if (!s.ok()) return s;
      }
    }
    return Status();
  }

  bool under(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::string r;
    return inside(path, r);
  }

 private:
  // `path` resolved into `r`; true when that is below an allowed directory.
  bool inside(std::string_view path, std::string& r) {
    if (!dirsResolved_) {
      for (std::string& d : allowed_) d = resolver_.resolve(cleanPath(d));
      baseResolved_ = base_.empty() ? std::string() : resolver_.resolve(base_);
      dirsResolved_ = true;
    }
    // Not cleaned first: cleaning would apply a ".." before the link in
    // front of it is followed, and so judge another file than the one the
    // kernel opens ("run/out/../x" with run/out a link to elsewhere).
    r = resolver_.resolve(path);
    for (const std::string& d : allowed_) {
      if (below(r, d)) return true;
    }
    return false;
  }

  // True when resolved path `r` is one of the helper's files in the base
  // directory or lies below one (a directory there would block its
  // writing). Compared as a case-insensitive file system would.
  bool helperFile(std::string_view r) const {
    if (baseResolved_.empty() || !below(r, baseResolved_) || r.size() == baseResolved_.size()) return false;
    std::string_view element = r.substr(baseResolved_.size() + (baseResolved_.size() > 1 ? 1 : 0));
    element = element.substr(0, element.find('/'));
    std::string name = normalForm(element);
    for (std::string_view f : kHelperFiles) {
      if (name == f || (name.size() == f.size() + 4 && name.starts_with(f) && name.ends_with(".tmp"))) return true;
    }
    return false;
  }

  static void push(std::vector<const Node*>& todo, const Node& n) {
    if (n.isArray() || n.isObject()) todo.push_back(&n);
  }

  Status object(const Node& n, std::vector<const Node*>& todo) {
    const Node* type = config::Tree::find(n, opt::kType);
    bool urlPath = false;
    for (std::string_view t : opt::kURLPathTypes) {
      urlPath = urlPath || (type && type->isString() && type->str() == t);
    }
    for (const Member& m : n.fields()) {
      std::string_view k = m.key();
      if (urlPath && k == opt::kPath) continue;
      if (fileKey(k) && k != opt::kProcessPath && holdsPaths(m.value)) {
        Status s = m.value.isString() ? check(k, m.value.str()) : checkAll(k, m.value);
        if (!s.ok()) return s;
        continue;
      }
      if (mayHaveOptionRule(k)) {
        Status s = vetOption(k, m.value, named_);
        for (size_t i = 0; s.ok() && i < named_.size(); i++) s = check(k, named_[i]);
        named_.clear();
        if (!s.ok()) return s;
      }
      push(todo, m.value);
    }
    return Status();
  }

  static bool holdsPaths(const Node& v) {
    if (v.isString()) return true;
    if (!v.isArray()) return false;
    for (const Node& e : v.elements()) {
      if (!e.isString()) return false;
    }
    return true;
  }

  Status checkAll(std::string_view key, const Node& texts) {
    for (const Node& e : texts.elements()) {
      Status s = check(key, e.str());
      if (!s.ok()) return s;
    }
    return Status();
  }

  Status check(std::string_view key, std::string_view p) {
    // The kernel expands $VAR and ${VAR} in several path options, after
    // this judgement: "${X}/etc" looks relative here.
    if (p.find('$') != std::string_view::npos) {
      return Error{"config: " + std::string(key) + " " + quote(p) + " must not refer to an environment variable"};
    }
    bool absolute = !p.empty() && p[0] == '/';
    if (!absolute && !p.empty() && isExecutableKey(key)) {
      return Error{"config: " + std::string(key) + " " + quote(p) + " must be an absolute path"};
    }
    if (!absolute && !p.empty() && p[0] == '\\') {
      return Error{"config: " + std::string(key) + " " + quote(p) + " is not a plain relative path"};
    }
    std::string q = absolute ? std::string(p) : joinPath(base_, p);
    // The kernel's cache file is pinned here by the sanitiser, whatever a
    // link of that name may point to; but a spelling with ".." reaches it
    // only lexically and is judged like any other path.
    if (q == pinnedCache_ && !hasDotDot(p)) return Status();
    std::string r;
    if (!inside(absolute ? std::string(p) : base_ + "/" + std::string(p), r)) {
      return Error{"config: " + std::string(key) + " " + quote(q) + " is outside the allowed directories"};
    }
    if (helperFile(r)) return Error{"config: " + std::string(key) + " " + quote(q) + " names a file of the helper"};
    return Status();
  }

  static bool isExecutableKey(std::string_view key) {
    for (std::string_view k : opt::kExecutableKeys) {
      if (key == k) return true;
    }
    return false;
  }

  std::vector<std::string> allowed_;  // resolved on first use
  bool dirsResolved_ = false;
  std::string base_;
  std::string baseResolved_;  // resolved with allowed_
  std::vector<std::string> named_;  // paths that vetOption found in one member
  std::string pinnedCache_;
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
