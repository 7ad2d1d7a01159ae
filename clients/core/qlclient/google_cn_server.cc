#include "clients/core/qlclient/google_cn_server.h"

#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "clients/core/qlclient/google_cn_responder.h"
#include "clients/core/qlclient/udp_batch.h"
#include "common/fd.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/ready_set.h"
#include "common/thread.h"

namespace ql::qlclient {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr size_t kQueryBuffer = 1500;
constexpr size_t kReplyBuffer = 4096;
// Datagrams already queued on the listener are taken this many at a time
// (kDrainRounds batches) before the loop looks at other sockets again.
constexpr int kDrainBatch = 32;
constexpr int kDrainRounds = 2;
// The loop never recurses; this is ample even under sanitizers.
constexpr size_t kLoopStack = 2u << 20;

std::string loopbackText(int port) { return "127.0.0.1:" + std::to_string(port); }

uint16_t idOf(const char* msg) {
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[0]) << 8 | static_cast<uint8_t>(msg[1]));
}

std::string reason(const asio::error_code& ec) { return errnoText(ec.value()); }

// One query on its way upstream and back. Exchanges are kept for reuse
// when they end, with their buffer and, when it is clean, their socket.
struct Exchange {
  // Connected to the upstream and in the loop's ready set while open; the
  // loop's own, not Asio's: Asio would try a read that finds nothing, or
  // re-arm its watch, for every exchange.
  int fd = -1;
  bool busy = false;  // in flight
  GoogleCnQuery query;
  udp::endpoint client;
  Clock::time_point deadline;
  std::list<Exchange>::iterator pos;
  std::array<char, kReplyBuffer> buf;
};

// Everything the loop thread owns. Only the loop thread touches it, so it
// needs no lock; it is destroyed on that thread, before the io_context.
class Loop {
 public:
  // `readySet`: a descriptor from ReadySet::open, now the loop's.
  Loop(asio::io_context& io, udp::socket listener, int readySet, const udp::endpoint& upstream,
       const GoogleCnServerOptions& options)
      : io_(io), listener_(std::move(listener)), ready_(io, readySet), upstream_(upstream),
        options_(options), sweep_(io) {}

  ~Loop() {
    // Handlers still queued in the io_context are destroyed with it, never
    // run; the descriptors are closed here so that nothing outlives close().
    asio::error_code ec;
    listener_.close(ec);
    ready_.close(ec);
    for (Exchange& ex : inFlight_) closeSocket(ex);
    for (Exchange& ex : spare_) closeSocket(ex);
  }

  // Starts the watch on the upstream sockets.
  void waitReady() {
    ready_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      readyArmed_ = false;
      if (ec) return;  // the loop is ending
      onReady();
      flush();
      waitReady();
    });
    readyArmed_ = true;
  }

  // Starts the next read of the listener.
  void receive() {
    listener_.async_receive_from(asio::buffer(in_), sender_,
                                 [this](const asio::error_code& ec, size_t n) {
                                   receiving_ = false;
                                   // A failed read ends the responder; it is
                                   // how the listener's closing shows.
                                   if (ec) return;
                                   // Replies already in, and stray datagrams
                                   // on spare sockets, before any is reused.
                                   onReady();
                                   serve(std::string_view(in_.data(), n), sender_);
                                   drain();
                                   flush();
                                   receive();
                                 });
    receiving_ = true;
  }

  // After an exception left a handler: reads again if that handler had not
  // started the next read yet.
  void resume() {
    if (!receiving_ && listener_.is_open()) receive();
    if (!readyArmed_ && ready_.is_open()) waitReady();
  }

 private:
  // One call reads a whole batch, where a call for each datagram would
  // cost more than answering it.
  void drain() {
    if (!batchIn_) batchIn_ = std::make_unique<BatchBuffers>();
    std::array<UdpDatagram, kDrainBatch> got;
    for (int round = 0; round < kDrainRounds; round++) {
      for (int i = 0; i < kDrainBatch; i++) got[i] = {(*batchIn_)[i].data(), kQueryBuffer, {}};
      // Nothing queued, or a failure the next async read reports.
      int n = receiveDatagrams(listener_.native_handle(), got.data(), kDrainBatch);
      for (int i = 0; i < n; i++) serve(std::string_view(got[i].data, got[i].size), endpointOf(got[i].peer));
      if (n < kDrainBatch) return;
    }
  }

  static udp::endpoint endpointOf(const sockaddr_in& peer) {
    udp::endpoint ep;
    std::memcpy(ep.data(), &peer, sizeof peer);
    return ep;
  }

  void serve(std::string_view datagram, const udp::endpoint& from) {
    try {
      onDatagram(datagram, from);
    } catch (const std::exception&) {
      // Only an allocation can fail here; the datagram goes unanswered.
    }
  }

  void onDatagram(std::string_view datagram, const udp::endpoint& from) {
    std::optional<GoogleCnQuery> q = readGoogleCnQuery(datagram);
    if (!q) return;
    if (!asksUpstream(*q)) return send(googleCnLocalReply(*q), from);
    if (inFlight_.size() >= options_.maxExchanges) return send(googleCnServfail(*q), from);
    startExchange(std::move(*q), from);
  }

  // Replies wait for the end of the loop's round, then leave together: one
  // call for the batch instead of one each. A reply that cannot leave then
  // is dropped, as a lost datagram would be; queueing it longer would let a
  // client that never reads grow our memory.
  void send(std::string reply, const udp::endpoint& to) {
    if (reply.empty()) return;
    outbox_.push_back({std::move(reply), to});
    if (outbox_.size() >= static_cast<size_t>(kUdpBatchMax)) return flush();
    if (flushPosted_) return;
    asio::post(io_, [this] {
      flushPosted_ = false;
      flush();
    });
    flushPosted_ = true;
  }

  void flush() {
    std::array<UdpDatagram, kUdpBatchMax> out;
    int n = 0;
    for (Outgoing& o : outbox_) {
      out[n].data = o.bytes.data();
      out[n].size = o.bytes.size();
      std::memcpy(&out[n].peer, o.to.data(), sizeof out[n].peer);
      if (++n == kUdpBatchMax) {
        sendDatagrams(listener_.native_handle(), out.data(), n);
        n = 0;
      }
    }
    if (n > 0) sendDatagrams(listener_.native_handle(), out.data(), n);
    outbox_.clear();
  }

  void startExchange(GoogleCnQuery q, const udp::endpoint& client) {
    std::string query = googleCnUpstreamQuery(q);
    Exchange& ex = takeExchange();
    ex.query = std::move(q);
    ex.client = client;
    // The deadline starts before the send: one limit for the whole exchange.
    ex.deadline = Clock::now() + options_.deadline;
    // A socket with nothing in flight has an empty send buffer, so
    // would_block cannot happen here; any failure is the exchange's.
    int err = connect(ex);
    if (err == 0 && ::send(ex.fd, query.data(), query.size(), MSG_DONTWAIT) < 0) err = errno;
    if (err != 0) {
      release(ex, false);
      return send(googleCnServfail(ex.query), client);
    }
    if (!sweepArmed_) armSweep(ex.deadline);
  }

  // A spare exchange, or a new one; either way now the newest in flight, so
  // inFlight_ stays in deadline order.
  Exchange& takeExchange() {
    if (spare_.empty()) spare_.emplace_back();
    auto it = spare_.begin();
    inFlight_.splice(inFlight_.end(), spare_, it);
    it->pos = it;
    it->busy = true;
    return *it;
  }

  // The socket, opened from an ephemeral port, connected to the upstream
  // and watched, unless it still is from an earlier exchange. 0 or errno.
  int connect(Exchange& ex) {
    if (ex.fd >= 0) return 0;
    ex.fd = cloexecSocket(AF_INET, SOCK_DGRAM, 0);
    if (ex.fd < 0) return errno;
    int flags = fcntl(ex.fd, F_GETFL);
    int err = 0;
    if (flags < 0 || fcntl(ex.fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::connect(ex.fd, upstream_.data(), static_cast<socklen_t>(upstream_.size())) != 0) {
      err = errno;
    } else {
      err = -ReadySet::add(ready_.native_handle(), ex.fd, &ex);
    }
    if (err != 0) closeSocket(ex);
    return err;
  }

  static void closeSocket(Exchange& ex) {
    if (ex.fd >= 0) ::close(ex.fd);
    ex.fd = -1;
  }

  // The upstream sockets with a datagram waiting: a reply finishes its
  // exchange; one on a spare socket is stray (a duplicate, or late), and
  // the socket goes with it, so that no later exchange reads it.
  void onReady() {
    std::array<void*, kUdpBatchMax> tags;
    int n = ReadySet::ready(ready_.native_handle(), tags.data(), kUdpBatchMax);
    for (int i = 0; i < n; i++) {
      Exchange& ex = *static_cast<Exchange*>(tags[i]);
      if (ex.fd < 0) continue;
      if (!ex.busy) {
        closeSocket(ex);
        spare_.splice(spare_.end(), spare_, ex.pos);  // open sockets stay first
        continue;
      }
      ssize_t got = ::recv(ex.fd, ex.buf.data(), ex.buf.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got < 0) {
        finish(ex, Error{errnoText(errno)}, 0);
      } else {
        finish(ex, Status(), static_cast<size_t>(got));
      }
    }
  }

  void finish(Exchange& ex, const Status& failed, size_t n) {
    bool clean = failed.ok() && n >= 2 && idOf(ex.buf.data()) == googleCnUpstreamId(ex.query);
    try {
      Result<std::string> upstream = failed.ok() ? Result<std::string>(std::string(ex.buf.data(), n))
                                                 : Result<std::string>(failed.error());
      send(googleCnUpstreamReply(ex.query, upstream), ex.client);
    } catch (const std::exception&) {
      // Only an allocation can fail here; the client goes unanswered.
    }
    release(ex, clean);
  }

  // A socket whose exchange took exactly the reply it asked for carries
  // nothing stale and serves the next exchange: opening, connecting,
  // registering and closing a socket for every query would cost more than
  // all the rest of the exchange. Any other socket is closed, so a late or
  // stray reply can never be read by another exchange. A socket belongs to
  // one exchange, and there are never more exchanges than maxExchanges.
  void release(Exchange& ex, bool clean) {
    ex.busy = false;
    if (clean) {
      // In front, so that the next exchange takes an open socket.
      spare_.splice(spare_.begin(), inFlight_, ex.pos);
      return;
    }
    closeSocket(ex);
    spare_.splice(spare_.end(), inFlight_, ex.pos);
  }

  // Exchanges enter inFlight_ in deadline order, so one timer for the oldest
  // serves them all: it fires, expires what is due and is set for the next.
  void armSweep(Clock::time_point when) {
    sweep_.expires_at(when);
    sweep_.async_wait([this](const asio::error_code& ec) {
      sweepArmed_ = false;
      if (!ec) onSweep();
    });
    sweepArmed_ = true;
  }

  void onSweep() {
    Clock::time_point now = Clock::now();
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      Exchange& ex = *it++;  // finishing moves it out of inFlight_
      if (ex.deadline > now) return armSweep(ex.deadline);
      finish(ex, Error{"i/o timeout"}, 0);
    }
    flush();
  }

  asio::io_context& io_;
  udp::socket listener_;
  asio::posix::stream_descriptor ready_;  // the upstream sockets' ready set
  bool readyArmed_ = false;
  const udp::endpoint upstream_;
  const GoogleCnServerOptions options_;
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  bool receiving_ = false;  // a read of the listener is pending
  std::list<Exchange> inFlight_;  // oldest first
  std::list<Exchange> spare_;     // ended exchanges kept for reuse, open sockets first
  std::array<char, kQueryBuffer> in_;
  udp::endpoint sender_;
  // The drain's buffers, made when the first query comes: a responder that
  // is never asked costs none of it.
  using BatchBuffers = std::array<std::array<char, kQueryBuffer>, kDrainBatch>;
  std::unique_ptr<BatchBuffers> batchIn_;
  struct Outgoing {
    std::string bytes;
    udp::endpoint to;
  };
  std::vector<Outgoing> outbox_;  // replies of this round, at most kUdpBatchMax
  bool flushPosted_ = false;
};

class ListenerImpl final : public GoogleCnListener {
 public:
  ListenerImpl() : io_(std::make_unique<asio::io_context>(1)), work_(io_->get_executor()) {}

  uint16_t port() const override { return port_; }

  void close() override {
    if (closing_.exchange(true)) return;
    // The loop runs until told to stop (work_), so io_ is still alive here.
    io_->stop();
    // Joined, not just waited for: the thread's own exit may still use a
    // descriptor after the loop has ended.
    if (thread_) pthread_join(*thread_, nullptr);
  }

  udp::socket makeSocket() { return udp::socket(*io_); }

  // Takes the bound listener and starts the loop thread.
  Status start(const std::shared_ptr<ListenerImpl>& self, udp::socket listener, uint16_t port,
               const udp::endpoint& upstream, const GoogleCnServerOptions& options) {
    port_ = port;
    int set = ReadySet::open();
    if (set < 0) return Error{errnoText(errno)};
    try {
      loop_ = std::make_unique<Loop>(*io_, std::move(listener), set, upstream, options);
    } catch (...) {
      ::close(set);
      throw;
    }
    loop_->receive();
    loop_->waitReady();
    Result<pthread_t> t = startJoinableThread([self] { self->run(); }, kLoopStack);
    if (!t.ok()) return t.status();
    thread_ = *t;
    return Status();
  }

 private:
  void run() {
    while (true) {
      try {
        io_->run();
        break;
      } catch (const std::exception&) {
        // Only an allocation can fail inside a handler; the loop carries on.
        loopResume();
      }
    }
    // Tear down here, on the loop's own thread, so that no descriptor
    // survives the join in close().
    work_.reset();
    loop_.reset();
    io_.reset();
  }

  void loopResume() {
    try {
      loop_->resume();
    } catch (const std::exception&) {
      // Still no memory: the listener stays unread until the next start.
    }
  }

  // Members before the loop thread starts are set by the starting thread only.
  uint16_t port_ = 0;
  std::optional<pthread_t> thread_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<Loop> loop_;  // destroyed before io_
  std::atomic<bool> closing_{false};
};

Error badUpstream(int dnsInPort) {
  return Error{"dial udp " + loopbackText(dnsInPort) + ": invalid port"};
}

// The port `fd` is bound to, or 0.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Takes `fd` over into an Asio socket of `owner`'s, non-blocking.
Result<udp::socket> adopt(ListenerImpl& owner, int fd, const std::string& where) {
  udp::socket sock = owner.makeSocket();
  asio::error_code ec;
  sock.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error{where + reason(ec)};
  }
  sock.non_blocking(true, ec);
  if (ec) return Error{where + reason(ec)};
  return sock;
}

Result<std::shared_ptr<GoogleCnListener>> serveChecked(int boundFd, int dnsInPort,
                                                       const GoogleCnServerOptions& options) {
  std::string where = "listen udp " + loopbackText(boundPort(boundFd)) + ": ";
  if (dnsInPort < 1 || dnsInPort > 65535) {
    ::close(boundFd);
    return badUpstream(dnsInPort);
  }
  auto impl = std::make_shared<ListenerImpl>();
  Result<udp::socket> sock = adopt(*impl, boundFd, where);
  if (!sock.ok()) return sock.error();
  asio::error_code ec;
  udp::endpoint local = sock->local_endpoint(ec);
  if (ec) return Error{where + reason(ec)};
  udp::endpoint upstream(asio::ip::address_v4::loopback(), static_cast<uint16_t>(dnsInPort));
  Status st = impl->start(impl, std::move(*sock), local.port(), upstream, options);
  if (!st.ok()) return st.error(where);
  return std::shared_ptr<GoogleCnListener>(std::move(impl));
}

}  // namespace

Result<int> bindGoogleCn(int port) {
  std::string where = "listen udp " + loopbackText(port) + ": ";
  if (port < 0 || port > 65535) return Error{where + "invalid port"};
  int fd = cloexecSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Error{where + "socket: " + errnoText(errno)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return Error{where + "bind: " + errnoText(e)};
  }
  return fd;
}

Result<std::shared_ptr<GoogleCnListener>> serveGoogleCnOn(int boundFd, int dnsInPort,
                                                          const GoogleCnServerOptions& options) {
  // Asked before the descriptor may be gone: only an allocation throws.
  std::string where = "listen udp " + loopbackText(boundPort(boundFd)) + ": ";
  try {
    return serveChecked(boundFd, dnsInPort, options);
  } catch (const std::system_error& e) {
    return Error{where + errnoText(e.code().value())};
  } catch (const std::exception& e) {
    return Error{where + e.what()};
  }
}

Result<std::shared_ptr<GoogleCnListener>> serveGoogleCn(int rewritePort, int dnsInPort,
                                                        const GoogleCnServerOptions& options) {
  // The upstream first: a bad one binds nothing.
  if (dnsInPort < 1 || dnsInPort > 65535) return badUpstream(dnsInPort);
  Result<int> fd = bindGoogleCn(rewritePort);
  if (!fd.ok()) return fd.error();
  return serveGoogleCnOn(*fd, dnsInPort, options);
}

}  // namespace ql::qlclient
