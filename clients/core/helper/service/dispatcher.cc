#include "clients/core/helper/service/dispatcher.h"

#include "common/unicode.h"

namespace ql {
namespace {

// Names compared exactly, case and all. Methods run with the helper's lock
// held, which each one states, as the call through the table hides it from
// the check. A quick command answers from what the helper holds in memory
// (once the kernel's version is known): the server may run it on the loop
// that reads every connection, which must never wait.
struct Command {
  std::string_view name;
  Response (*handler)(Helper& h, const Peer& peer, Request& req);
  bool needsAdministrator;
  bool quick = false;
};

Response unsupported(std::string message) { return Response::failure(std::move(message)); }

const Command kCommands[] = {
    {"hello", [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.hello(); },
     false, true},
    {"start",
     [](Helper& h, const Peer& peer, Request& req) REQUIRES(h.commandLock()) {
       return h.start(std::move(req.config), peer.uid);
     },
     false},
    {"stop", [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.stop(); },
     false},
    {"status",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.status(); }, false,
     true},
    {"logs", [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.logs(); },
     false},
    {"files", [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.files(); },
     false},
    {"write-file",
     [](Helper& h, const Peer&, Request& req) REQUIRES(h.commandLock()) {
       return h.writeFile(req.name, req.data);
     },
     false},
    {"prune-files",
     [](Helper& h, const Peer&, Request& req) REQUIRES(h.commandLock()) {
       return h.pruneFiles(req.keep);
     },
     false},
    {"network-dns",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.networkDns(); },
     false},
    {"uninstall",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.commandLock()) { return h.uninstall(); },
     true},
    {"wifi", [](Helper&, const Peer&, Request&) { return unsupported("wifi: not supported on macOS"); },
     false, true},
    {"handshake",
     [](Helper&, const Peer&, Request&) {
       return unsupported("handshake: not supported on this platform");
     },
     false, true},
    {"install-update",
     [](Helper&, const Peer&, Request&) {
       return unsupported("install-update: not supported on this platform");
     },
     false, true},
};

const Command* find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Response run(const Command& c, Helper& h, const Peer& peer, Request& req)
    REQUIRES(h.commandLock()) {
  h.noteConsole();
  // Uninstall is the only such command, hence the wording.
  if (c.needsAdministrator && (!peer.isAdmin || !peer.isAdmin())) {
    return Response::failure("only an administrator account can uninstall Quor-Lex");
  }
  return c.handler(h, peer, req);
}

}  // namespace

Response Dispatcher::handle(const Peer& peer, Request& req) {
  MutexLock lock(helper_.commandLock());
  const Command* c = find(req.cmd);
  if (c == nullptr) return Response::failure("unknown command " + quote(req.cmd));
  return run(*c, helper_, peer, req);
}

std::optional<Response> Dispatcher::tryHandle(const Peer& peer, Request& req) {
  const Command* c = find(req.cmd);
  if (c == nullptr) return Response::failure("unknown command " + quote(req.cmd));
  if (!c->quick || !helper_.commandLock().tryLock()) return std::nullopt;
  MutexLock lock(helper_.commandLock(), MutexLock::Adopt{});
  // Until then hello and status run the kernel to ask it.
  if (!helper_.answersFromMemory()) return std::nullopt;
  return run(*c, helper_, peer, req);
}

}  // namespace ql
