#include "clients/core/helper/testing/standin_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "clients/core/helper/testing/standin_crash.h"
#include "common/fileutil.h"
#include "common/testing/json_value.h"

namespace ql::standin {
namespace {

Error bad(const std::string& where, std::string_view want) {
  return Error{"state: " + where + ": want " + std::string(want)};
}

Result<std::vector<std::string>> strings(const json::Value& v, const std::string& where) {
  std::vector<std::string> out;
  if (!v.isArray()) return bad(where, "an array of strings");
  for (const json::Value& e : v.items()) {
    if (!e.isString()) return bad(where, "an array of strings");
    out.push_back(e.text());
  }
  return out;
}

Result<int> count(const json::Value& v, const std::string& where) {
  // The upper bound keeps the cast below within int. A fraction passes and is cut off, so 1.9
  // counts as 1 and 0.5 as 0, which means no failure.
  if (!v.isNumber() || v.asDouble() < 0 || v.asDouble() > 1e9) return bad(where, "a count");
  return static_cast<int>(v.asDouble());
}

Status counts(const json::Value& v, const std::string& where, std::map<std::string, int>& out) {
  if (!v.isObject()) return bad(where, "an object of counts");
  for (const json::Member& m : v.members()) {
    Result<int> n = count(m.value, where + "." + m.key);
    if (!n.ok()) return n.status();
    out[m.key] = *n;
  }
  return {};
}

// Unknown members are refused so that a misspelt test fixture fails loudly
// instead of simulating something else.
Status parseService(const json::Value& v, const std::string& where, Service& s) {
  if (!v.isObject()) return bad(where, "an object");
  for (const json::Member& m : v.members()) {
    std::string at = where + "." + m.key;
    if (m.key == "id" || m.key == "name" || m.key == "interface") {
      if (!m.value.isString()) return bad(at, "a string");
      (m.key == "id" ? s.id : m.key == "name" ? s.name : s.interface) = m.value.text();
    } else if (m.key == "enabled") {
      if (!m.value.isBool()) return bad(at, "a boolean");
      s.enabled = m.value.asBool();
    } else if (m.key == "manual_dns" || m.key == "dhcp_dns") {
      Result<std::vector<std::string>> list = strings(m.value, at);
      if (!list.ok()) return list.status();
      (m.key == "manual_dns" ? s.manualDNS : s.dhcpDNS) = std::move(*list);
    } else {
      return Error{"state: unknown member " + at};
    }
  }
  // Checked after the loop because members may come in any order. The other members are optional:
  // a service without "enabled" keeps the struct's default, true.
  if (s.id.empty() || s.name.empty()) return bad(where, "an id and a name");
  return {};
}

Status parseFailures(const json::Value& v, Failures& f) {
  if (!v.isObject()) return bad("fail", "an object");
  for (const json::Member& m : v.members()) {
    std::string at = "fail." + m.key;
    if (m.key == "networksetup" || m.key == "scutil") {
      Result<int> n = count(m.value, at);
      if (!n.ok()) return n.status();
      (m.key == "scutil" ? f.scutil : f.networksetup) = *n;
    } else if (m.key == "set" || m.key == "get" || m.key == "garbage" || m.key == "vanish") {
      // Must stay a reference: the conditional picks one of the four maps inside f, and counts()
      // fills it in place. A copy would parse without error and lose the numbers.
      auto& counters = m.key == "set"   ? f.set
                       : m.key == "get" ? f.get
                       : m.key == "garbage" ? f.garbage
                                            : f.vanish;
      if (Status s = counts(m.value, at, counters); !s.ok()) return s;
    } else {
      return Error{"state: unknown member " + at};
    }
  }
  return {};
}

Status parseTop(const json::Member& m, Network& net) {
  if (m.key == "services") {
    if (!m.value.isArray()) return bad("services", "an array");
    for (size_t i = 0; i < m.value.items().size(); i++) {
      // The service is added first and filled in place. If parsing it fails, the half-filled entry
      // goes away with the whole Network, since parseNetwork then returns only the error.
      net.services.emplace_back();
      std::string at = "services[" + std::to_string(i) + "]";
      if (Status s = parseService(m.value.items()[i], at, net.services.back()); !s.ok()) return s;
    }
  } else if (m.key == "primary" || m.key == "router") {
    if (!m.value.isString()) return bad(m.key, "a string");
    (m.key == "primary" ? net.primary : net.router) = m.value.text();
  } else if (m.key == "order") {
    Result<std::vector<std::string>> order = strings(m.value, "order");
    if (!order.ok()) return order.status();
    net.order = std::move(*order);
    // Keeps an explicit "order":[] apart from a missing member: the first means no service is
    // listed, the second means the services' own order.
    net.hasOrder = true;
  } else if (m.key == "fail") {
    return parseFailures(m.value, net.fail);
  } else {
    return Error{"state: unknown member " + m.key};
  }
  return {};
}

json::Value stringArray(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const std::string& s : list) a.items().push_back(json::Value::string(s));
  return a;
}

json::Value countObject(const std::map<std::string, int>& counts) {
  json::Value o = json::Value::object();
  for (const auto& [k, n] : counts) {
    // Spent counters are left out, so {"Wi-Fi":0,"LAN":2} is saved as {"LAN":2}. A missing counter
    // and a zero one mean the same when read back.
    if (n > 0) o.set(k, json::Value::number(std::to_string(n)));
  }
  return o;
}

json::Value encodeFailures(const Failures& f) {
  json::Value o = json::Value::object();
  if (f.networksetup > 0) o.set("networksetup", json::Value::number(std::to_string(f.networksetup)));
  if (f.scutil > 0) o.set("scutil", json::Value::number(std::to_string(f.scutil)));
  if (json::Value s = countObject(f.set); !s.members().empty()) o.set("set", std::move(s));
  if (json::Value g = countObject(f.get); !g.members().empty()) o.set("get", std::move(g));
  if (json::Value g = countObject(f.garbage); !g.members().empty()) o.set("garbage", std::move(g));
  if (json::Value v = countObject(f.vanish); !v.members().empty()) o.set("vanish", std::move(v));
  return o;
}

// An exclusive lock held for one whole run, so read-modify-write of the
// state (and the counters) never interleaves between concurrent runs.
class StateLock {
 public:
  explicit StateLock(const std::string& statePath) {
    // A separate file, because saving replaces the state file by a rename: a lock on the state
    // file itself would stay with the old inode while the next run locked the new one.
    std::string p = statePath + ".lock";
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = pathError("open", p, errno).message;
      return;
    }
    // Waits without a time limit while another run holds the lock. A signal only interrupts the
    // wait, so EINTR tries again.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = pathError("flock", p, errno).message;
        return;
      }
    }
  }
  ~StateLock() {
    // Closing the descriptor releases the flock. The kernel does the same when the process dies,
    // so a crashed run leaves no stale lock, only the empty file.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time and could drop the lock while the run
  // still needs it.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

void appendLog(std::string_view tool, const std::vector<std::string>& args,
               std::string_view input, bool logInput) {
  const char* path = std::getenv("QL_STANDIN_LOG");
  if (!path || !*path) return;
  json::Value argv = json::Value::array();
  argv.items().push_back(json::Value::string(std::string(tool)));
  for (const std::string& a : args) argv.items().push_back(json::Value::string(a));
  json::Value entry = json::Value::object();
  entry.set("argv", std::move(argv));
  if (logInput) {
    json::Value lines = json::Value::array();
    size_t start = 0;
    // Splits at newlines and keeps empty lines between others: "a\n\nb" gives "a", "", "b". The
    // text after the last newline is added below only if there is some, so "a\n" gives just "a".
    for (size_t nl; (nl = input.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      lines.items().push_back(json::Value::string(std::string(input.substr(start, nl - start))));
    }
    if (start < input.size()) lines.items().push_back(json::Value::string(std::string(input.substr(start))));
    entry.set("stdin", std::move(lines));
  }
  std::string line = json::encode(entry) + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A log that can't be opened doesn't fail the run.
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());  // one write: O_APPEND keeps lines whole
  close(fd);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write() may take only part of the text, to a pipe for instance, so the loop goes on with the
    // rest.
    ssize_t w = write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

ToolRun simulatedFailure(std::string_view tool) {
  ToolRun r;
  r.status = 1;
  r.err = std::string(tool) + ": simulated failure\n";
  r.changed = true;  // the counter went down
  return r;
}

}  // namespace

Service* Network::byName(std::string_view name) {
  for (Service& s : services) {
    // The first match wins, as parsing doesn't refuse duplicate names. The pointer goes into the
    // services vector, so adding or removing a service can invalidate it.
    if (s.name == name) return &s;
  }
  return nullptr;
}

const Service* Network::byId(std::string_view id) const {
  for (const Service& s : services) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<std::string> Network::serviceOrder() const {
  // Returned as given, even when empty or when it holds IDs that no service has.
  if (hasOrder) return order;
  std::vector<std::string> ids;
  for (const Service& s : services) ids.push_back(s.id);
  return ids;
}

const std::vector<std::string>& Network::activeDNS(const Service& s) const {
  // Refers to a list inside the service passed in, so the result must not outlive it.
  return s.manualDNS.empty() ? s.dhcpDNS : s.manualDNS;
}

Result<Network> parseNetwork(std::string_view text) {
  Result<json::Value> root = json::parse(text);
  if (!root.ok()) return root.error("state: ");
  if (!root->isObject()) return bad("root", "an object");
  Network net;
  for (const json::Member& m : root->members()) {
    if (Status s = parseTop(m, net); !s.ok()) return s.error();
  }
  return net;
}

std::string encodeNetwork(const Network& net) {
  json::Value root = json::Value::object();
  json::Value services = json::Value::array();
  for (const Service& s : net.services) {
    json::Value o = json::Value::object();
    o.set("id", json::Value::string(s.id));
    o.set("name", json::Value::string(s.name));
    if (!s.interface.empty()) o.set("interface", json::Value::string(s.interface));
    o.set("enabled", json::Value::boolean(s.enabled));
    o.set("manual_dns", stringArray(s.manualDNS));
    o.set("dhcp_dns", stringArray(s.dhcpDNS));
    services.items().push_back(std::move(o));
  }
  root.set("services", std::move(services));
  root.set("primary", json::Value::string(net.primary));
  root.set("router", json::Value::string(net.router));
  // Written only when the file had one: saving an empty order for a Network without it would turn
  // the default into "no services listed".
  if (net.hasOrder) root.set("order", stringArray(net.order));
  if (json::Value f = encodeFailures(net.fail); !f.members().empty()) root.set("fail", std::move(f));
  json::EncodeOptions opts;
  opts.indent = 2;
  return json::encode(root, opts) + "\n";
}

std::string statePath() {
  const char* p = std::getenv("QL_STANDIN_NET");
  return p && *p ? p : kDefaultStatePath;
}

int runStandin(std::string_view tool, const std::vector<std::string>& args,
               std::string_view input, bool logInput, int Failures::*failCounter,
               const std::function<ToolRun(Network&)>& fn) {
  std::string path = statePath();
  std::string prog = "standin-" + std::string(tool);
  // Taken before the log and the read, so log lines follow the order in which runs act on the
  // state. It is held until return, past the save.
  StateLock lock(path);
  if (!lock.error().empty()) {
    writeAll(2, prog + ": " + lock.error() + "\n");
    return 2;
  }
  appendLog(tool, args, input, logInput);
  // Sits after the log entry and before the state is read: a run that ended here would be logged
  // but leave counters and services as they were.
  crashPoint();
  Result<std::string> text = readFile(path);
  Result<Network> net = text.ok() ? parseNetwork(*text) : Result<Network>(text.error());
  if (!net.ok()) {
    writeAll(2, prog + ": " + net.message() + "\n");
    return 2;
  }
  ToolRun run;
  if (net.value().fail.*failCounter > 0) {
    // With "networksetup":2 the first run saves 1, the second saves 0, both without calling fn,
    // and the third reaches fn.
    net.value().fail.*failCounter -= 1;
    run = simulatedFailure(tool);
  } else {
    // fn edits the Network in place, but its edits reach the file only if it sets `changed`.
    run = fn(*net);
  }
  if (run.changed) {
    // Saved before anything is printed, so a caller that sees success can rely on the file. If
    // saving fails, the tool's own output and status are dropped for this error.
    if (Status s = writeFile(path, encodeNetwork(*net), 0644); !s.ok()) {
      writeAll(2, prog + ": " + s.message() + "\n");
      return 2;
    }
  }
  writeAll(1, run.out);
  writeAll(2, run.err);
  return run.status;
}

}  // namespace ql::standin
