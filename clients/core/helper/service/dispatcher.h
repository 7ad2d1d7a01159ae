// The command table between the connection server and the helper: each name
// picks the public method of `Helper` that answers it, run whole under the
// helper's lock after the console is noted. A command that needs an
// administrator is refused before its method runs unless the connection's
// administrator test answers true.
#pragma once

#include <optional>

#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/server.h"
#include "clients/core/helper/service/socket.h"

namespace ql {

class Dispatcher final : public CommandHandler {
 public:
  // `helper` must outlive the dispatcher.
  explicit Dispatcher(Helper& helper) : helper_(helper) {}

  Response handle(const Peer& peer, Request& req) override;
  // Runs the command only if it answers from memory and the helper's lock
  // is free at once.
  std::optional<Response> tryHandle(const Peer& peer, Request& req) override;
  void attach() override { helper_.attach(); }
  void detach() override { helper_.detach(); }

 private:
  Helper& helper_;
};

}  // namespace ql
