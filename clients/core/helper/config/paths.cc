#include "clients/core/helper/config/paths.h"

#include <sys/stat.h>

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
// shorter prefix; for any path that is not clean and absolute.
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

// Resolves clean absolute paths element by element from the root, which
// finds the same deepest existing ancestor as trying ever shorter prefixes
// (a prefix resolves only if all shorter ones do) in one lstat per element;
// and remembers each directory it has resolved, so the many paths of one
// document that share a directory cost one lstat each.
class PathResolver {
 public:
  std::string resolve(std::string_view path) {
    if (path.empty() || path[0] != '/' || cleanPath(path) != path) return resolveByPrefixes(path);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    std::string parent(slash == 0 ? "/" : path.substr(0, slash));
    auto it = dirs_.find(parent);
    if (it == dirs_.end()) it = dirs_.emplace(parent, walk(parent)).first;
    const Walked& dir = it->second;
    std::string_view name = path.substr(slash + 1);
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
    size_t i = 1;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string resolved = done;
      if (!step(resolved, path.substr(i, j - i))) return Walked{joinPath(done, path.substr(i)), false};
      done = std::move(resolved);
      i = j + 1;
    }
    return Walked{done, true};
  }

  std::unordered_map<std::string, Walked> dirs_;
};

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
    std::string r = resolver_.resolve(cleanPath(path));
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
    std::string q;
    if (!p.empty() && p[0] == '/') {
      q = p;
    } else if (!p.empty() && p[0] == '\\') {
      return Error{"config: " + std::string(key) + " " + quote(p) + " is not a plain relative path"};
    } else {
      q = joinPath(base_, p);
    }
    // The kernel's cache file is pinned here by the sanitiser, whatever a
    // link of that name may point to.
    if (q == pinnedCache_ || under(q)) return Status();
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
