#include "clients/core/helper/testing/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "common/process.h"

namespace ql::testing {
namespace fs = std::filesystem;
namespace {

// Starts non-empty so that a main which never enters the namespace gets an error instead of mounts
// on the host; only a successful enterPrivateMountNamespace clears it.
std::string gNamespaceError = "the sandbox namespace was never entered";
std::string gRoot;
// A forked child inherits both gRoot and the exit handler, so the maker's pid is what tells the
// two processes apart.
pid_t gRootMaker = 0;
// Written only under gSetupOnce and read after it; empty means that the shared mounts are in
// place.
std::string gSetupError;
std::once_flag gSetupOnce;
// Numbers sandbox directories and helper logs alike, so neither name repeats within the process:
// the first sandbox is t1 and its first helper logs to helper-2.log.
std::atomic<int> gCounter{0};
// Guards gOwn, which a SessionReaper thread reads while tests start and finish processes.
std::mutex gOwnMu;
std::set<pid_t> gOwn;  // children whose status someone waits for by pid

// Fails the test where the kit gives up on a wait: a fatal failure, which
// on the test's own thread ends the test.
void giveUp(const std::string& why) {
  // Callers do not count on this never returning: after it they still hand back a status or
  // whatever text has arrived.
  [&] { FAIL() << why; }();
}

// Whether child `pid` has ended, without reaping it.
bool childEnded(pid_t pid) {
  // Must be zeroed: with WNOHANG, waitid also returns 0 for a child still running, and si_pid
  // staying 0 is what tells that case apart.
  siginfo_t info = {};
  // WNOWAIT leaves the zombie for a later waitpid. An error, such as ECHILD for a pid already
  // reaped, counts as ended so that pollers do not sit out their limit.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// Reaps child `pid` once it has ended, killing it after `limit`; false when
// it had to be killed.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
  // Polling without reaping keeps the pid reserved, so the SIGKILL below cannot hit an unrelated
  // process that was given the same number.
  bool ended = eventually([&] { return childEnded(pid); }, limit);
  if (!ended) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

// Both directions of a connection of the kit are held to kAnswerLimit.
void limitWaits(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::seconds(kAnswerLimit).count();
  // An expired limit surfaces as EAGAIN, which send and readLine turn into a test failure. It
  // applies to each system call, so a peer that keeps sending a little restarts it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string noAnswer() {
  return "no answer within " + std::to_string(kAnswerLimit.count()) + " s";
}

// From here on unownedChildren skips this pid, so no reaper can take the status that a waitpid by
// pid still needs. Disown it once reaped, because the number may be used again for another child.
void own(pid_t pid) {
  std::lock_guard<std::mutex> l(gOwnMu);
  gOwn.insert(pid);
}
void disown(pid_t pid) {
  std::lock_guard<std::mutex> l(gOwnMu);
  gOwn.erase(pid);
}

Status mountOrError(const char* src, const std::string& target, const char* type,
                    unsigned long flags, const char* data) {
  if (mount(src, target.c_str(), type, flags, data) != 0) {
    return pathError(std::string("mount ") + (type ? type : "bind"), target, errno);
  }
  return Status();
}

Status copyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{"copy " + from + ": " + ec.message()};
  // The clients run this copy under the test users' uids, so it must be executable by others.
  chmod(to.c_str(), 0755);
  return Status();
}

// Test users on top of the host's: 501 in the administrators' group 80,
// 502 not.
Status bindUsers() {
  Result<std::string> passwd = readFile("/etc/passwd");
  Result<std::string> group = readFile("/etc/group");
  if (!passwd.ok()) return passwd.status();
  if (!group.ok()) return group.status();
  std::string pw = *passwd + "qladmin:x:501:20:Quor-Lex admin:/nonexistent:/usr/sbin/nologin\n" +
                   "qluser:x:502:20:Quor-Lex user:/nonexistent:/usr/sbin/nologin\n";
  std::string gr;
  bool has80 = false;
  std::istringstream lines(*group);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
    if (line.back() == ':') f.push_back("");
    // Joins the host's own group 80 when there is one, keeping its name: a member list "root"
    // becomes "root,qladmin", and an empty one becomes "qladmin" without a leading comma.
    if (f.size() == 4 && f[2] == "80") {
      has80 = true;
      line += f[3].empty() ? "qladmin" : ",qladmin";
    }
    gr += line + "\n";
  }
  if (!has80) gr += "qladmins:x:80:qladmin\n";
  for (auto [content, target] : {std::pair{pw, "/etc/passwd"}, std::pair{gr, "/etc/group"}}) {
    // The extended copy lives in the tmpfs and is bound over the original path, so the host's file
    // is only hidden within this namespace, not written.
    std::string copy = gRoot + "/" + fs::path(target).filename().string();
    Status s = writeFile(copy, content, 0644);
    if (!s.ok()) return s;
    s = mountOrError(copy.c_str(), target, nullptr, MS_BIND, nullptr);
    if (!s.ok()) return s;
  }
  return Status();
}

// /usr/sbin gains the stand-in network tools through an overlay whose upper
// layer lives in our tmpfs.
Status bindNetworkTools() {
  // Overlayfs wants the upper and work directories on one filesystem, and both are in the tmpfs,
  // so this has to run after that is mounted.
  std::string upper = gRoot + "/sbin-upper", work = gRoot + "/sbin-work";
  fs::create_directories(upper);
  fs::create_directories(work);
  for (const char* tool : {"networksetup", "scutil"}) {
    std::string built = buildBinDir() + "/standin-" + tool;
    if (!fs::exists(built)) return Error{"stand-in not built: " + built};
    Status s = copyExecutable(built, upper + "/" + tool);
    if (!s.ok()) return s;
  }
  std::string opts = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
  return mountOrError("overlay", "/usr/sbin", "overlay", 0, opts.c_str());
}

// The tmpfs goes with this process's mount namespace, but the directory it
// is mounted on is the host's: without this, every test process left one
// behind in /tmp. A forked child that exits is not the maker and leaves it.
void removeRoot() {
  if (getpid() != gRootMaker) return;
  (void)umount2(gRoot.c_str(), MNT_DETACH);
  (void)rmdir(gRoot.c_str());
}

// Each step runs only if the one before succeeded, and the first failure is kept for later
// create() calls, since call_once does not run this again.
void setupOnce() {
  if (!gNamespaceError.empty()) {
    gSetupError = gNamespaceError;
    return;
  }
  char tmpl[] = "/tmp/ql-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) {
    gSetupError = "mkdtemp: " + errnoText(errno);
    return;
  }
  gRoot = tmpl;
  gRootMaker = getpid();
  // Registered before the first mount, so a set-up that fails half way still has its directory
  // removed at exit.
  std::atexit(removeRoot);
  // mkdtemp makes the directory 0700; the root of the tmpfs covers it with 0755, which lets the
  // test users reach the helper binary and the socket.
  Status s = mountOrError("tmpfs", gRoot, "tmpfs", 0, "mode=0755");
  if (s.ok()) {
    // This bind has to be in place before setConsoleUser runs, whose chown would otherwise change
    // the owner of the real device.
    std::string console = gRoot + "/console";
    s = writeFile(console, "", 0600);
    if (s.ok()) s = mountOrError(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr);
  }
  if (s.ok()) s = bindUsers();
  if (s.ok()) s = bindNetworkTools();
  if (!s.ok()) gSetupError = "sandbox: " + s.message();
}

// What /proc/PID/stat says of a process; nothing once it is gone.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, group = 0, session = 0;
};
std::optional<ProcStat> procStat(pid_t pid) {
  Result<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last one. "12 (a) b) S 1 12 12" leaves "S 1 12 12": state S, parent 1, group
  // 12, session 12.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 2));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.group >> st.session;
  return st;
}

// Every process whose stat passes `keep`; the process table changes while
// it is listed.
template <class Keep>
std::vector<pid_t> processesWhere(Keep keep) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers, such as "self" or "meminfo", give 0 and are skipped.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may vanish between the listing and this read; it then has no stat and is left out.
    std::optional<ProcStat> st = procStat(pid);
    if (st && keep(pid, *st)) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// Children of ours in session `sid` that nobody waits for and, with
// `zombiesOnly`, that have ended.
std::vector<pid_t> unownedChildren(pid_t sid, bool zombiesOnly) {
  return processesWhere([&](pid_t pid, const ProcStat& st) {
    std::lock_guard<std::mutex> l(gOwnMu);
    // Only a direct child can be reaped with waitpid, hence the test on the parent as well as on
    // the session.
    return st.ppid == getpid() && st.session == sid && !gOwn.count(pid) &&
           (!zombiesOnly || st.state == 'Z');
  });
}

// Children of ours in session `sid` that nobody waits for: kernels (each in
// a process group of its own) and tools orphaned when a helper died. They
// are killed and reaped here so that no zombie answers a later signal-0
// probe.
void reapSession(pid_t sid) {
  // Scans again until nothing is found, because further children may turn up while the earlier
  // ones are being killed. If a SessionReaper takes one first, waitpid merely fails and the next
  // scan no longer lists it.
  for (;;) {
    std::vector<pid_t> found = unownedChildren(sid, false);
    if (found.empty()) return;
    for (pid_t p : found) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
}

}  // namespace

struct SessionReaper::State {
  std::atomic<bool> stop{false};
  std::thread thread;
};

SessionReaper::SessionReaper(pid_t sid) : state_(std::make_shared<State>()) {
  // The thread holds a bare pointer; it stays valid because the destructor joins the thread before
  // state_ is released.
  State* st = state_.get();
  st->thread = std::thread([st, sid] {
    while (!st->stop) {
      // WNOHANG keeps the thread from blocking should the scan's result be out of date by now.
      for (pid_t p : unownedChildren(sid, true)) waitpid(p, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

SessionReaper::~SessionReaper() {
  state_->stop = true;
  state_->thread.join();
}

void enterPrivateMountNamespace() {
  if (geteuid() != 0) {
    gNamespaceError = "the sandbox needs root to make a private mount namespace";
    return;
  }
  // unshare moves only the calling thread; threads created later inherit its namespace, which is
  // why this has to come before them.
  if (unshare(CLONE_NEWNS) != 0) {
    gNamespaceError = "unshare(CLONE_NEWNS): " + errnoText(errno);
    return;
  }
  // The new namespace starts with the host's propagation settings. Were a mount still shared, the
  // binds made over it later would spread back to the host; MS_REC covers the mounts below / as
  // well.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    gNamespaceError = "make / private: " + errnoText(errno);
    return;
  }
  gNamespaceError.clear();
}

Result<std::unique_ptr<Sandbox>> Sandbox::create() {
  std::call_once(gSetupOnce, setupOnce);
  if (!gSetupError.empty()) return Error{gSetupError};
  auto sb = std::make_unique<Sandbox>();
  sb->root = gRoot + "/t" + std::to_string(++gCounter);
  sb->binDir = sb->root + "/bin";
  fs::create_directories(sb->binDir);
  sb->helperPath = sb->binDir + "/quorlex-helper";
  Status s = copyExecutable(buildBinDir() + "/quorlex-helper", sb->helperPath);
  if (s.ok()) s = copyExecutable(buildBinDir() + "/standin-kernel", sb->binDir + "/quorlex-core");
  if (!s.ok()) return s.error();
  sb->dataDir = sb->root + "/data";
  sb->socketPath = sb->root + "/helper.sock";
  sb->netState = sb->root + "/network.json";
  sb->netLog = sb->root + "/network.log";
  // The console file is shared by the sandboxes of this process, so a user logged in by an earlier
  // test has to be logged out here.
  sb->setConsoleUser(0);
  return sb;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Takes the helper logs along: HelperProcess::log() reads as empty afterwards. The error_code
  // form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(root, ec);
}

void Sandbox::setConsoleUser(uid_t uid) const {
  // The sandbox's console is a file of ours bound over the device.
  (void)!chown("/dev/console", uid, 0);
}

void Sandbox::writeNetwork(const std::string& json) const {
  // Under the stand-ins' own lock: a networksetup run that reads the state
  // before this write and saves it after would otherwise put the old
  // network back.
  const std::string lockPath = netState + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  (void)writeFile(netState, json, 0644);
  // Closing the descriptor releases the lock, so it has to follow the write.
  if (fd >= 0) close(fd);
}

std::vector<std::string> Sandbox::networkRuns() const {
  std::vector<std::string> out;
  Result<std::string> text = readFile(netLog);
  if (!text.ok()) return out;
  std::istringstream lines(*text);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

Result<std::unique_ptr<HelperProcess>> HelperProcess::start(const Sandbox& sb,
                                                            std::vector<std::string> extra) {
  Launch how;
  how.extra = std::move(extra);
  return start(sb, how);
}

Result<std::unique_ptr<HelperProcess>> HelperProcess::start(const Sandbox& sb, const Launch& how) {
  auto hp = std::make_unique<HelperProcess>();
  // A fresh log for each start, so waitLog on a restarted helper cannot match a line of its
  // predecessor.
  hp->logPath_ = sb.root + "/helper-" + std::to_string(++gCounter) + ".log";
  hp->socketPath_ = sb.socketPath;
  int logFd = open(hp->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return pathError("open", hp->logPath_, errno);
  SpawnSpec spec;
  if (!how.nullDevice.empty()) {
    // unshare and the shell exec in turn: the helper keeps this pid.
    spec.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /dev/null && exec \"$@\"", how.nullDevice};
  }
  // With a null device these follow nullDevice, which sh -c takes as $0, and so become the "$@"
  // that the script execs. Without one they are the whole command line, so nothing may be pushed
  // between nullDevice and helperPath.
  for (const std::string& a : {sb.helperPath, std::string("-socket"), sb.socketPath,
                               std::string("-dir"), sb.dataDir}) {
    spec.argv.push_back(a);
  }
  spec.argv.insert(spec.argv.end(), how.extra.begin(), how.extra.end());
  spec.out = Redirect::toFd(logFd);
  spec.errToOut = true;
  spec.newSession = true;  // its kernel and tools share its group: one kill ends all
  spec.extraEnv = {"QL_STANDIN_NET=" + sb.netState, "QL_STANDIN_LOG=" + sb.netLog};
  Result<Child> c = spawn(spec);
  // The child has its own copy by now; ours is closed whether or not the spawn worked.
  close(logFd);
  if (!c.ok()) return c.error();
  hp->pid_ = c->pid;
  own(hp->pid_);
  return hp;
}

// Ends the helper first, then what is left of its process group, then the children in its session
// that have groups of their own. The steps after the first also run when wait() has already reaped
// the helper, since its kernels and tools may outlive it.
HelperProcess::~HelperProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // When start failed, pid_ is still -1 and -pid_ would be 1, the pid of init.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    reapSession(pid_);
    disown(pid_);
  }
}

std::string HelperProcess::log() const {
  Result<std::string> t = readFile(logPath_);
  return t.ok() ? *t : std::string();
}

bool HelperProcess::waitLog(const std::string& needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
}

bool HelperProcess::waitReady(std::chrono::milliseconds limit) const {
  // Stops early when the helper dies, then asks for a real answer: the log line alone does not
  // show that requests are served. The hello exchange is held to kAnswerLimit, not to `limit`.
  bool listening = eventually(
      [&] { return ended() || log().find("listening on") != std::string::npos; }, limit);
  if (!listening || ended()) return false;
  auto c = RootClient::connect(socketPath_);
  return c.ok() && (*c)->request(R"({"cmd":"hello"})").find("\"ok\":true") != std::string::npos;
}

// reaped_ is tested first because a reaped pid may already belong to another process.
bool HelperProcess::ended() const { return reaped_ || childEnded(pid_); }

int HelperProcess::signalAndWait(int sig) {
  kill(pid_, sig);
  return wait();
}

int HelperProcess::wait(std::chrono::milliseconds limit) {
  int status = 0;
  // Only the call that reaps yields the real status; a later one returns 0 without waiting.
  if (reaped_) return status;
  bool inTime = reapWithin(pid_, limit, status);
  // Set before the failure is reported, so the destructor does not kill or wait for this pid
  // again.
  reaped_ = true;
  if (!inTime) {
    giveUp("helper " + std::to_string(pid_) + " did not end within " +
           std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
           " s; killed:\n" + log());
  }
  return status;
}

Result<std::unique_ptr<RootClient>> RootClient::connect(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the field, which was zeroed above, so the path stays null-terminated.
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return sysError("connect " + socketPath, e);
  }
  return adopt(fd);
}

// The client owns `fd` from here on and closes it in its destructor.
std::unique_ptr<RootClient> RootClient::adopt(int fd) {
  auto c = std::make_unique<RootClient>();
  c->fd_ = fd;
  limitWaits(fd);
  return c;
}

RootClient::~RootClient() {
  if (fd_ >= 0) close(fd_);
}

void RootClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would end the
    // test process. The send then stops quietly, and the caller learns of it from the next read.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) giveUp("not read: " + noAnswer());
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

std::string RootClient::readLine() {
  for (;;) {
    // One read may bring several lines or part of one. With "a\nb" buffered, this call returns
    // "a\n" and "b" waits for the next.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) giveUp(noAnswer());
    // End of stream, an error and an expired limit all hand over what is buffered, so an answer
    // without its line feed was cut short.
    if (n <= 0) {
      std::string rest;
      rest.swap(buf_);
      return rest;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string RootClient::request(const std::string& line) {
  send(line + "\n");
  return readLine();
}

// Closes one direction only: the helper sees the end of input while its answers can still be read.
void RootClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

Result<std::unique_ptr<UserClient>> UserClient::start(const Sandbox& sb, uid_t uid,
                                                      bool bypassFileMode) {
  SpawnSpec spec;
  spec.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
               "--regid=" + std::to_string(kStaffGroup), "--clear-groups"};
  // A process that is not root keeps a capability across the exec of an ordinary program only
  // through its ambient set, and a capability must be inheritable before it can be ambient.
  if (bypassFileMode) {
    spec.argv.push_back("--inh-caps=+dac_override");
    spec.argv.push_back("--ambient-caps=+dac_override");
  }
  spec.argv.insert(spec.argv.end(), {sb.helperPath, "ctl", sb.socketPath});
  spec.in = Redirect::pipe();
  spec.out = Redirect::pipe();
  spec.err = Redirect::null();
  Result<Child> c = spawn(spec);
  if (!c.ok()) return c.error();
  auto u = std::make_unique<UserClient>();
  u->pid_ = c->pid;
  u->in_ = c->in;
  u->out_ = c->out;
  own(u->pid_);
  return u;
}

UserClient::~UserClient() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // finish() and kill() set pid_ to -1, so a ctl they have already reaped is not signalled or
  // waited for again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    disown(pid_);
  }
}

std::string UserClient::request(const std::string& line) {
  std::string l = line + "\n";
  if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return answer;
    }
    pollfd p{out_, POLLIN, 0};
    // The limit, 120000 ms, starts afresh with each chunk that arrives.
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kAnswerLimit).count())) == 0) {
      giveUp(noAnswer());
      return std::exchange(buf_, std::string());
    }
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::exchange(buf_, std::string());
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

int UserClient::finish() {
  close(in_);
  // Keeps the destructor from closing this number again, which may by then be another open
  // descriptor.
  in_ = -1;
  int status = 0;
  bool inTime = reapWithin(pid_, kExitLimit, status);
  disown(pid_);
  // Cleared before the failure below is raised, so the destructor leaves the reaped pid alone even
  // if that ends the test here.
  pid_ = -1;
  if (!inTime) giveUp("ctl did not end within " + std::to_string(kExitLimit.count()) + " s");
  return status;
}

// Call at most once and not after finish(): both leave pid_ at -1, which kill(2) takes to mean
// every process the caller may signal. The pipes stay open until the destructor.
void UserClient::kill() {
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  disown(pid_);
  pid_ = -1;
}

std::vector<pid_t> processesWithOpen(const std::string& path, pid_t except) {
  return processesWhere([&](pid_t pid, const ProcStat&) {
    std::error_code ec;
    if (pid == except) return false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      // Compares with the link text that /proc shows, so `path` has to be absolute and free of
      // symbolic links. A file removed since it was opened shows up with " (deleted)" appended and
      // does not match.
      if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
  });
}

// Counts zombies too, since they keep their stat entry until reaped.
std::vector<pid_t> sessionMembers(pid_t sid) {
  return processesWhere([&](pid_t, const ProcStat& st) { return st.session == sid; });
}

std::string describeProcess(pid_t pid) {
  std::error_code ec;
  // A zombie has no readable exe link, so it is described as, for example, "pid 42 (state Z,
  // parent 7, gone)".
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  std::optional<ProcStat> st = procStat(pid);
  return "pid " + std::to_string(pid) + " (state " + std::string(1, st ? st->state : '?') +
         ", parent " + (st ? std::to_string(st->ppid) : std::string("?")) + ", " +
         (exe.empty() ? "gone" : exe) + ")";
}

// A line that is not valid JSON gives "" just as a missing key does. For {"ok":true}, "ok" reads
// as "true"; null, arrays and objects come back as JSON text.
std::string field(const std::string& answerLine, const std::string& key) {
  Result<json::Value> v = json::parse(answerLine);
  if (!v.ok()) return "";
  const json::Value* m = v->find(key);
  if (!m) return "";
  switch (m->type()) {
    case json::Type::String:
    case json::Type::Number: return m->text();
    case json::Type::Bool: return m->asBool() ? "true" : "false";
    default: return json::encode(*m, {.indent = 0, .sortKeys = false});
  }
}

}  // namespace ql::testing
