// The control socket's connections: accept, admission, line framing and
// attachment counting. What a command does is the handler's business; the
// server decides only who may speak, how much, and when a client counts as
// attached.
#pragma once

#include <atomic>
#include <cstddef>

#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/socket.h"
#include "common/process.h"

namespace ql {

// What the server calls; every call may come from any connection's task.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // One command other than "attach", answered whole.
  virtual Response handle(const AdminTest& admin, const Request& req) = 0;
  // A connection sent its first "attach"; later ones on it are not passed on.
  virtual void attach() = 0;
  // An attached connection ended; called once for each attach().
  virtual void detach() = 0;
};

class Server {
 public:
  // `runner` runs the administrator test; both must outlive the server.
  Server(CommandHandler& handler, Runner& runner) : handler_(handler), runner_(runner) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listening socket is closed; one task per connection.
  // Beyond kMaxConnections open at once, a new connection gets one failure
  // line ("too many connections") and is closed.
  void acceptLoop(int listenFd);

  // One connection: admission, the line loop, detach. Closes `fd`. A line
  // longer than kMaxLine is answered "bad request: ..." once and dropped up
  // to its line feed; the lines after it are served as usual.
  void serve(int fd);

  static constexpr int kMaxConnections = 512;
  // Far above the largest configuration a user sends.
  static constexpr size_t kMaxLine = size_t{64} << 20;

 private:
  CommandHandler& handler_;
  Runner& runner_;
  std::atomic<int> connections_{0};  // connection tasks running
};

}  // namespace ql
