// quorlex-helper: the `ctl` client, or the privileged daemon.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clients/core/helper/kernel/kernel.h"
#include "clients/core/helper/service/ctl.h"
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/service/dirlock.h"
#include "clients/core/helper/service/dispatcher.h"
#include "clients/core/helper/service/exepath.h"
#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/memory.h"
#include "clients/core/helper/service/network_events.h"
#include "clients/core/helper/service/server.h"
#include "clients/core/helper/service/signals.h"
#include "clients/core/helper/service/socket.h"
#include "clients/core/qlclient/google_cn.h"
#include "clients/core/qlclient/skip_node.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/timelimits.h"

namespace ql {
namespace {

struct Option {
  const char* name;
  const char* help;
  const char* def;
  std::string value;
};

struct Options {
  Option socket{"socket", "control socket", kDefaultSocket, kDefaultSocket};
  Option dir{"dir", "helper data directory (root only)", "/Library/Application Support/Quor-Lex",
             "/Library/Application Support/Quor-Lex"};
  Option core{"core", "kernel binary (quorlex-core); default: next to this program", "", ""};
  Option* find(std::string_view n) {
    for (Option* o : {&core, &dir, &socket}) {
      if (n == o->name) return o;
    }
    return nullptr;
  }
};

void usage(const char* prog, Options& o) {
  std::string u = std::string("Usage of ") + prog + ":\n";
  for (Option* opt : {&o.core, &o.dir, &o.socket}) {
    u += std::string("  -") + opt->name + " string\n    \t" + opt->help;
    if (*opt->def) u += std::string(" (default \"") + opt->def + "\")";
    u += "\n";
  }
  fputs(u.c_str(), stderr);
}

// Options with one or two dashes, the value after "=" or as the next
// argument; parsing stops at the first argument that is not an option.
// Returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      usage(argv[0], o);
      return 2;
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0], o);
      return 0;
    }
    Option* opt = o.find(name);
    if (!opt) {
      fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
              name.data());
      usage(argv[0], o);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        fprintf(stderr, "flag needs an argument: -%.*s\n", static_cast<int>(name.size()),
                name.data());
        usage(argv[0], o);
        return 2;
      }
      value = argv[++i];
    }
    opt->value = std::string(value);
  }
  return -1;
}

int fail(const std::string& message) {
  logLine(message);
  return 1;
}

// A socket file removed (or replaced) while the helper runs would leave it
// unreachable until restarted: the accept loop gets a new one.
void keepControlSocket(Server& server, ControlSocket& sock) {
  if (stillOurs(sock)) return;
  Result<int> listener = listenControl(sock);
  if (!listener.ok()) {
    logLine("control socket gone; " + listener.message());
    return;
  }
  logLine("control socket " + sock.path + " gone; listening on a new one");
  server.replaceListener(*listener);
}

// The one place where the helper's production collaborators are made: the
// tools' runner, the kernel supervisor running `core` over the run
// directory, the client library's pruning and responder, the network's
// announcements. Tests hand the helper their fakes in the same record.
HelperDeps productionDeps(const std::string& dir, const std::string& core,
                          const StartupPath& startup, Runner& runner) {
  HelperDeps deps;
  deps.runner = &runner;
  deps.googleCn.apply = qlclient::ApplyGoogleCnPorts;
  deps.googleCn.stop = qlclient::StopGoogleCnRewrite;
  deps.kernel = std::make_unique<Kernel>(core, runDirOf(dir),
                                         KernelHooks{.pruneFailedNode = qlclient::pruneFailedNode});
  deps.startup = startup;
  deps.events = systemNetworkEvents();
  return deps;
}

int runDaemon(const Options& o, const StartupPath& startup) {
  if (geteuid() != 0) return fail("quorlex-helper must run as root");
  std::string core = o.core.value;
  if (core.empty()) {
    Result<std::string> beside = besideExecutable(startup, "quorlex-core");
    if (!beside.ok()) return fail(beside.message());
    core = *beside;
  }
  Runner& runner = systemRunner();
  Result<std::unique_ptr<Helper>> created =
      Helper::create(o.dir.value, productionDeps(o.dir.value, core, startup, runner));
  if (!created.ok()) return fail(created.message());
  Helper& helper = **created;  // lives until the process ends
  created->release();
  Dispatcher dispatcher(helper);
  // Before the socket, the backup or a kernel is touched; held until exit.
  Result<int> dirLock = lockDataDir(o.dir.value, timeLimits().dataDirLock);
  if (!dirLock.ok()) return fail(dirLock.message());
  ControlSocket sock{o.socket.value};
  Result<int> listener = listenControl(sock);
  if (!listener.ok()) return fail(listener.message());
  std::string socketPath = o.socket.value;
  Server server(dispatcher, runner);
  reownControl(sock);
  Status reown = startThread([&server, &helper, sock]() mutable {
    for (;;) {
      std::this_thread::sleep_for(kReownInterval);
      keepControlSocket(server, sock);
      reownControl(sock);
      // With nobody logged in the console is root's, and only root stays.
      if (int console = consoleUID(); console >= 0) {
        // The kernel first: once the former user's connections are ended
        // (and logged), nothing of that user's runs any more.
        helper.consoleChanged(static_cast<uid_t>(console));
        if (int n = server.dropAllBut(static_cast<uid_t>(console)); n > 0) {
          logf("ended %d connection%s of users no longer at the console", n, n == 1 ? "" : "s");
        }
      }
    }
  }, 256 << 10);
  if (!reown.ok()) return fail(reown.message());
  helper.startCleanup();

  Status sig = startThread([&helper, socketPath] {
    std::string got = waitForEndSignal();
    logf("%s: giving the system DNS back and stopping the kernel", got.c_str());
    helper.shutdown();
    unlink(socketPath.c_str());
    _exit(0);
  }, 1 << 20);
  if (!sig.ok()) return fail(sig.message());
  Status watch = startThread([&helper] { helper.watchNetwork(); });
  if (!watch.ok()) return fail(watch.message());
  logf("quorlex-helper %s listening on %s, kernel %s", kHelperVersion, o.socket.value.c_str(),
       core.c_str());
  Status served = server.acceptLoop(*listener);
  return served.ok() ? 0 : fail(served.message());
}

}  // namespace
}  // namespace ql

int main(int argc, char** argv) {
  using namespace ql;
  // A peer that goes away must never end the process through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
    Status s = runCtl(argc >= 3 ? argv[2] : kDefaultSocket, STDIN_FILENO, STDOUT_FILENO);
    if (!s.ok()) {
      fprintf(stderr, "%s\n", s.message().c_str());
      return 1;
    }
    return 0;
  }
  StartupPath startup = learnStartupPath();
  tuneMemory();
  Options o;
  int status = parseOptions(argc, argv, o);
  if (status >= 0) return status;
  // Before any thread exists, so that only the signal task receives them.
  blockDaemonSignals();
  return runDaemon(o, startup);
}
