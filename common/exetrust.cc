#include "common/exetrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace ql {
namespace {

// As many links as the system itself follows in one look-up.
constexpr int kMaxLinks = 40;

Error refusal(const std::string& path, const std::string& offender, const std::string& reason) {
  if (offender == path) return Error{path + " " + reason};
  return Error{path + ": " + offender + " " + reason};
}

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

Result<std::string> linkTarget(const std::string& link) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return pathError("readlink", link, errno);
  if (static_cast<size_t>(n) >= buf.size()) return pathError("readlink", link, ENAMETOOLONG);
  if (n == 0) return pathError("readlink", link, ENOENT);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

struct Walked {
  bool exists = false;
  struct stat st {};  // of the final file, when it exists
};

// Resolves `path` one entry at a time, as the system would, checking every
// entry on the way: a link's target is walked (and checked) in its place.
Result<Walked> walk(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error{path + " is not an absolute path"};
  struct stat st;
  if (lstat("/", &st) != 0) return pathError("stat", "/", errno);
  if (std::string r = notRootOnly(st); !r.empty()) return refusal(path, "/", r);
  std::deque<std::string> todo = components(path);
  std::string cur = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      cur = parentOf(cur);  // a real directory already checked, as are those above it
      continue;
    }
    std::string next = cur == "/" ? "/" + name : cur + "/" + name;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return Walked{};
      return pathError("stat", path, errno);
    }
    if (std::string r = notRootOnly(st); !r.empty()) return refusal(path, next, r);
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return pathError("stat", path, ELOOP);
    Result<std::string> target = linkTarget(next);
    if (!target.ok()) return target.error();
    std::deque<std::string> parts = components(*target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if ((*target)[0] == '/') cur = "/";
  }
  if (lstat(cur.c_str(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return refusal(path, cur, "is not a regular file");
  return Walked{true, st};
}

}  // namespace

// The owner of a file or directory can always make it writable; the owner of
// a link can replace it wherever a sticky directory lets owners do so.
std::string notRootOnly(const struct stat& st) {
  if (st.st_uid != 0) {
    const char* what = S_ISLNK(st.st_mode) ? "is a link owned by uid " : "is writable by uid ";
    return what + std::to_string(st.st_uid);
  }
  if (S_ISLNK(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "is writable by every user";
  if (st.st_mode & S_IWGRP) return "is writable by group " + std::to_string(st.st_gid);
  return "";
}

Status checkRootOnly(const std::string& path) {
  Result<Walked> w = walk(path);
  if (!w.ok()) return w.error();
  if (!w->exists) return pathError("stat", path, ENOENT);
  return Status();
}

TrustedExe::~TrustedExe() {
  if (fd_ >= 0) close(fd_);
}

TrustedExe::TrustedExe(TrustedExe&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
  o.fd_ = -1;
}

TrustedExe& TrustedExe::operator=(TrustedExe&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Status TrustedExe::prepare(SpawnSpec& spec) const {
  if (fd_ < 0) return Error{"fork/exec " + path_ + ": " + errnoText(ENOENT)};
  // An interpreter opens its script by the name the system hands it, after
  // exec has closed our close-on-exec descriptor, so a script must be run by
  // its checked path; the walk has shown that only root can swap it there.
  char magic[2] = {};
  bool script = pread(fd_, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  spec.path = script ? path_ : execPathOf(path_, fd_);
  return Status();
}

Result<TrustedExe> openTrusted(const std::string& path) {
  // The walk comes first: nothing is opened in a place others control, where
  // a planted FIFO or device could block or act on an open by root.
  Result<Walked> w = walk(path);
  if (!w.ok()) return w.error();
  if (!w->exists) return TrustedExe(path, -1);
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TrustedExe(path, -1);
    return pathError("open", path, errno);
  }
  // Redirects of a child's standard streams (and the descriptor 3 handed to
  // a shell) are made with dup2 before exec; the file must not sit there.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 4);
  close(fd);
  if (high < 0) return sysError("fcntl", errno);
  TrustedExe exe(path, high);
  struct stat st;
  if (fstat(high, &st) != 0) return pathError("stat", path, errno);
  // Only root can change the path's entries once the walk passed, so a
  // different file here means root itself moved it meanwhile: run nothing.
  if (st.st_dev != w->st.st_dev || st.st_ino != w->st.st_ino) {
    return Error{path + " changed while it was checked"};
  }
  if (std::string r = notRootOnly(st); !r.empty()) return refusal(path, path, r);
  return exe;
}

}  // namespace ql
