// Real peers for the Google CN responder's tests: dig as the client, dnsmasq
// or a scripted UDP server of the test's own as the upstream, raw UDP for
// datagrams no real client would send. Everything on 127.0.0.1, ports picked
// free at run time.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/core/qlclient/dns_codec.h"
#include "clients/core/qlclient/google_cn_responder.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/process.h"

namespace ql::qlclient::testing {

// Long enough never to fire on a loaded machine; waits end on their condition.
inline constexpr std::chrono::seconds kPatience{30};

// The path of `tool` in PATH or the sbin directories, or empty.
inline std::string findTool(const std::string& tool) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + tool;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP socket on 127.0.0.1 at a free port.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = cloexecSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~UdpSocket() { closeNow(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void sendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in a = loopback(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or none after `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = kPatience) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// A port that was free a moment ago (bound, read back, released).
inline uint16_t freeUdpPort() { return UdpSocket().port(); }

// The id of a DNS message.
inline uint16_t idOf(const std::string& msg) {
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[0]) << 8 | static_cast<uint8_t>(msg[1]));
}

// A reply to `query` built from its own question.
inline std::string replyTo(const std::string& query, int rcode, const std::vector<dnsRR>& records) {
  auto q = readGoogleCnQuery(query);
  if (!q) return "";
  return *buildDNSReply(q->id, true, rcode, q->name, q->qtype, q->qclass, records);
}

// A UDP server of the test's own: every query is recorded and handed to the
// policy, whose reply (if any) is sent back at once; reply() answers later.
class ScriptedUpstream {
 public:
  using Policy = std::function<std::optional<std::string>(const std::string& query)>;

  explicit ScriptedUpstream(Policy p) : policy_(std::move(p)) {
    if (cloexecPipe(stop_) != 0) ADD_FAILURE() << "pipe: " << errnoText(errno);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  uint16_t port() const { return sock_.port(); }

  // Waits until at least `n` queries have arrived; returns how many have.
  size_t waitQueries(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return queries_.size() >= n; });
    return queries_.size();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_.size();
  }
  std::string query(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_.at(i).bytes;
  }
  uint16_t sourcePort(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return ntohs(queries_.at(i).from.sin_port);
  }
  void reply(size_t i, const std::string& bytes) {
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> lock(mu_);
      to = queries_.at(i).from;
    }
    sendto(sock_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  struct Received {
    std::string bytes;
    sockaddr_in from;
  };

  void serve() {
    while (true) {
      pollfd p[2] = {{sock_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(sock_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string q(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        queries_.push_back({q, from});
      }
      cv_.notify_all();
      if (std::optional<std::string> r = policy_(q)) {
        sendto(sock_.fd(), r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Policy policy_;
  UdpSocket sock_;
  int stop_[2] = {-1, -1};  // written once to stop serve()
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> queries_;  // guarded by mu_
  std::thread thread_;
};

// dnsmasq answering the two generic hosts: googleapis.com with 192.0.2.10 and
// 2001:db8::10, developers.google.com with 192.0.2.20 only (so an AAAA query
// for it is refused), TTL 300.
class DnsmasqUpstream {
 public:
  DnsmasqUpstream() : DnsmasqUpstream(freeUdpPort()) {}
  explicit DnsmasqUpstream(uint16_t port) : port_(port) {
    std::string exe = findTool("dnsmasq");
    if (exe.empty()) {
      ADD_FAILURE() << "dnsmasq is missing: install the Debian package dnsmasq-base";
      return;
    }
    SpawnSpec spec;
    spec.argv = {exe, "-k", "-C", "/dev/null", "--port=" + std::to_string(port),
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--pid-file=", "--user=root", "--local-ttl=300",
                 "--address=/googleapis.com/192.0.2.10", "--address=/googleapis.com/2001:db8::10",
                 "--address=/developers.google.com/192.0.2.20"};
    auto child = spawn(spec);
    if (!child.ok()) {
      ADD_FAILURE() << "dnsmasq: " << child.message();
      return;
    }
    pid_ = child->pid;
    ready_ = waitReady();
    EXPECT_TRUE(ready_) << "dnsmasq never answered on port " << port;
  }
  ~DnsmasqUpstream() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    (void)waitFor(pid_);
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  bool waitReady() {
    UdpSocket s;
    std::string q = *buildDNSQuery(0x0101, "googleapis.com", kTypeA);
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      s.sendTo(port_, q);
      if (s.receive(std::chrono::milliseconds(100))) return true;
    }
    return false;
  }

  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct DigRecord {
  std::string name;
  std::string ttl;
  std::string type;
  std::string data;
};

// What dig printed about one reply.
struct DigResult {
  bool answered = false;
  std::string status;    // "NOERROR", "SERVFAIL", ...
  std::string flags;     // "qr rd ra"
  std::string question;  // the question name as echoed by the reply
  std::vector<DigRecord> answers;
  std::string output;
};

inline DigResult parseDig(const std::string& out) {
  DigResult r;
  r.output = out;
  std::stringstream lines(out);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (auto p = line.find("status: "); p != std::string::npos) {
      r.answered = true;
      r.status = line.substr(p + 8, line.find(',', p) - p - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
      r.flags = line.substr(10, line.find(';', 10) - 10);
    } else if (line.rfind(";; ", 0) == 0 && line.find("SECTION:") != std::string::npos) {
      section = line;
    } else if (line.empty()) {
      section.clear();
    } else if (section.find("QUESTION") != std::string::npos && line[0] == ';') {
      r.question = line.substr(1, line.find_first_of(" \t") - 1);
    } else if (section.find("ANSWER") != std::string::npos) {
      std::stringstream f(line);
      DigRecord rr;
      std::string cls;
      f >> rr.name >> rr.ttl >> cls >> rr.type >> rr.data;
      r.answers.push_back(rr);
    }
  }
  return r;
}

// Asks the responder at `port` with dig (one try, generous time limit).
inline DigResult dig(uint16_t port, const std::string& name, const std::string& type,
                     std::vector<std::string> extra = {}) {
  std::string exe = findTool("dig");
  if (exe.empty()) {
    ADD_FAILURE() << "dig is missing: install the Debian package bind9-dnsutils";
    return {};
  }
  std::vector<std::string> argv = {exe,  "@127.0.0.1", "-p", std::to_string(port), name,
                                   type, "+tries=1",   "+time=20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto out = run(argv);
  if (!out.ok()) {
    ADD_FAILURE() << "dig: " << out.message();
    return {};
  }
  return parseDig(out->out);
}

}  // namespace ql::qlclient::testing
