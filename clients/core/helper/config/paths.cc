#include "clients/core/helper/config/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "clients/core/helper/config/keys.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Member;
using config::Node;

constexpr std::string_view kURLPathTypes[] = {"http", "ws", "httpupgrade", "https", "h3"};

// Route and DNS rules list programs here to match a connection's process;
// the kernel never opens them, and per-application rules name programs
// anywhere on the system (/Applications/...).
constexpr std::string_view kProcessPath = "process_path";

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
// after it is applied. For a path that exists this is its real path; for
// one that does not, the walk stops at the first missing element, which is
// the deepest existing ancestor (a prefix resolves only if every shorter
// one does), and the rest is joined on. One lstat per element; directories
// already resolved are remembered, so the many paths of one document that
// share a directory cost one lstat each.
class PathResolver {
 public:
  std::string resolve(std::string_view path) {
    if (path.empty() || path[0] != '/') return resolveByPrefixes(path);
    size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return walk(path).path;
    std::string parent(path.substr(0, slash + 1));
    auto it = dirs_.find(parent);
    if (it == dirs_.end()) it = dirs_.emplace(parent, walk(parent)).first;
    const Walked& dir = it->second;
    if (!dir.complete) return joinPath(dir.path, name);
    std::string out = dir.path;
    step(out, name);
    return out;
  }

 private:
  struct Walked {
    std::string path;  // the resolved ancestor joined with the rest
    bool complete;     // every element exists
  };

  // Follows element `name` below the resolved directory `dir`; false (and
  // `dir` joined with `name`) when it does not resolve.
  static bool step(std::string& dir, std::string_view name) {
    if (dir.size() > 1) dir.push_back('/');
    dir.append(name);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    std::optional<std::string> target = realPath(dir);
    if (!target) return false;
    dir = std::move(*target);
    return true;
  }

  static Walked walk(std::string_view path) {
    std::string done = "/";
    for (size_t i = 0; i < path.size();) {
      size_t j = std::min(path.find('/', i), path.size());
      std::string_view element = path.substr(i, j - i);
      if (element == "..") {
        done = dirName(done);  // `done` has no links left, so this is its real parent
      } else if (!element.empty() && element != ".") {
        std::string next = done;
        if (!step(next, element)) return Walked{joinPath(done, path.substr(i)), false};
        done = std::move(next);
      }
      i = j + 1;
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
    if (!dirsResolved_) {
      for (std::string& d : allowed_) d = resolver_.resolve(cleanPath(d));
      dirsResolved_ = true;
    }
    // Not cleaned first: cleaning would apply a ".." before the link in
    // front of it is followed, and so judge another file than the one the
    // kernel opens ("run/out/../x" with run/out a link to elsewhere).
    std::string r = resolver_.resolve(path);
    for (const std::string& d : allowed_) {
      if (below(r, d)) return true;
    }
    return false;
  }

 private:
  static void push(std::vector<const Node*>& todo, const Node& n) {
    if (n.isArray() || n.isObject()) todo.push_back(&n);
  }

  Status object(const Node& n, std::vector<const Node*>& todo) {
    const Node* type = config::Tree::find(n, "type");
    bool urlPath = false;
    for (std::string_view t : kURLPathTypes) {
      urlPath = urlPath || (type && type->isString() && type->str() == t);
    }
    for (const Member& m : n.fields()) {
      std::string_view k = m.key();
      if (urlPath && k == "path") continue;
      if (fileKey(k) && k != kProcessPath && holdsPaths(m.value)) {
        Status s = m.value.isString() ? check(k, m.value.str()) : checkAll(k, m.value);
        if (!s.ok()) return s;
        continue;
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
    bool absolute = !p.empty() && p[0] == '/';
    if (!absolute && !p.empty() && p[0] == '\\') {
      return Error{"config: " + std::string(key) + " " + quote(p) + " is not a plain relative path"};
    }
    std::string q = absolute ? std::string(p) : joinPath(base_, p);
    // The kernel's cache file is pinned here by the sanitiser, whatever a
    // link of that name may point to; but a spelling with ".." reaches it
    // only lexically and is judged like any other path.
    if (q == pinnedCache_ && !hasDotDot(p)) return Status();
    if (under(absolute ? std::string(p) : base_ + "/" + std::string(p))) return Status();
    return Error{"config: " + std::string(key) + " " + quote(q) + " is outside the allowed directories"};
  }

  std::vector<std::string> allowed_;  // resolved on first use
  bool dirsResolved_ = false;
  std::string base_;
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
