// The Google CN rewrite: a small DNS responder on 127.0.0.1 that answers for
// two Google service hosts under the China country-code domain with the same
// services under the generic domain. The kernel configuration names its two
// ports; the kernel supervisor applies each configuration it starts or
// reloads and stops the rewrite with the kernel.
//
// One responder per process at most. Every entry point is safe to call from
// several threads at once; they serialise on one module lock held only for
// a close, a bind and a thread start.
//
// Any local account may bind a free port on 127.0.0.1; whoever holds the
// rewrite port answers the kernel's queries for the rewritten names. So the
// port is never let go while the kernel may use it, and a port that cannot
// be bound is an error the caller must act on before handing it on.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/json_tree.h"

namespace ql::qlclient {

// Starts, restarts or stops the responder to match the kernel configuration
// `config` (JSON text). With the DNS server tagged "qlgcn-rewrite" and the
// inbound tagged "qlgcn-dns-in" both present, (re)starts it on their ports;
// with neither, stops it. Errors, which leave everything as it was:
// "配置格式不对:%w" when the text is not a JSON object, "Google CN 域名重写的端口不对"
// when only one entry exists, a port or address is unusable, or the ports
// are equal. A failed bind is StartGoogleCnRewrite's error.
Status ApplyGoogleCnRewrite(std::string_view config);

// Makes the responder serve 127.0.0.1:`rewritePort`, asking
// 127.0.0.1:`dnsInPort` upstream. The port stays bound by this process for
// as long as it is asked for: the same ports change nothing, a new upstream
// replaces the responder on the socket it holds, and a new rewrite port is
// bound before the old one is let go (the old stays bound, unserved by the
// kernel, until the next change or stop, so that a start can go back to
// it). On success the responder holds the port: the kernel may be handed
// it. On failure, "Google CN 域名重写起不来:%w" with the system's message, and
// the responder that ran before runs on unchanged (none when the same port
// could not be served anew).
Status StartGoogleCnRewrite(int rewritePort, int dnsInPort);

// Stops the responder if one runs; when this returns its ports are free.
void StopGoogleCnRewrite();

// The two ports of the rewrite found in a configuration; both in 1..65535
// and different.
struct googleCnPorts {
  int Rewrite = 0;  // "rewritePort": where the responder listens
  int DNSIn = 0;    // "dnsInPort": the kernel's DNS inbound the responder asks

  bool operator==(const googleCnPorts&) const = default;
};

// What a configuration asks of the responder: ports to serve on, none (the
// responder stops), or why its ports are unusable.
using GoogleCnSetup = Result<std::optional<googleCnPorts>>;

// The ports named by the configuration tree `root`; none when it has
// neither tagged entry; "Google CN 域名重写的端口不对" otherwise when unusable.
// Only the first entry with each tag is looked at.
GoogleCnSetup googleCnPortsOf(const config::Node& root);

// ApplyGoogleCnRewrite for ports already read (googleCnPortsOf): their
// error is returned unchanged, none stops the responder.
Status ApplyGoogleCnPorts(const GoogleCnSetup& ports);

}  // namespace ql::qlclient
