// The Google CN responder at work: a UDP listener on 127.0.0.1 served by one
// event loop on a thread of its own. Queries that need the substitute's
// addresses are exchanged with the upstream (the kernel's DNS inbound) as
// asynchronous operations, each on a socket of its own, so a slow upstream
// never holds up other queries. A socket outlives its exchange only when it
// read exactly the reply it asked for; it then serves a later exchange,
// unless a datagram (a duplicate, a late reply) reaches it in between.
//
// The listener is reachable by every local user while the helper runs as
// root, so a flood must not exhaust threads, descriptors or memory: at most
// `maxExchanges` exchanges are in flight, and a query that would need one
// more is answered SERVFAIL at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"

namespace ql::qlclient {

struct GoogleCnServerOptions {
  // One deadline covers the send and the receive of an exchange.
  std::chrono::milliseconds deadline{5000};
  size_t maxExchanges = 256;
};

// A bound, served listener. Thread-safe.
class GoogleCnListener {
 public:
  virtual ~GoogleCnListener() = default;
  // The port the listener is bound to on 127.0.0.1.
  virtual uint16_t port() const = 0;
  // Ends the responder: the listener is closed, exchanges in flight are
  // dropped without a reply, and every descriptor of the responder is closed
  // when this returns, so the port can be bound again at once. Idempotent.
  // Must not be called from the responder's own thread.
  virtual void close() = 0;
};

// Binds 127.0.0.1:`rewritePort` (0 picks a free port) and serves it, asking
// 127.0.0.1:`dnsInPort` upstream. Errors carry the system's message, as
// "listen udp 127.0.0.1:53: bind: address already in use"; nothing is left
// open on failure. The caller owns the result and must close() it.
Result<std::shared_ptr<GoogleCnListener>> serveGoogleCn(int rewritePort, int dnsInPort,
                                                        const GoogleCnServerOptions& options = {});

// Binds a UDP socket, close-on-exec, to 127.0.0.1:`port` (0 picks a free
// port) and returns its descriptor; errors as serveGoogleCn's.
Result<int> bindGoogleCn(int port);

// serveGoogleCn over `boundFd`, a socket from bindGoogleCn (or a duplicate
// of one), which it takes over whatever the outcome. A duplicate kept by the
// caller keeps the port bound across the listener's close(), so a responder
// can be replaced without the port ever being free for another program.
Result<std::shared_ptr<GoogleCnListener>> serveGoogleCnOn(int boundFd, int dnsInPort,
                                                          const GoogleCnServerOptions& options = {});

}  // namespace ql::qlclient
