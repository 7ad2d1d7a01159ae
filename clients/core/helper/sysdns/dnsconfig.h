// The two places where the kernel configuration meets system DNS: the TUN
// inbound decides the TUN DNS address, and DNS servers of type "local" are
// filled with the network DNS list. Pure functions of their arguments, applied
// to the vetting's tree; the forms taking a text decode it first (the
// decoding error is theirs to return) and serve tests and tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_encode.h"
#include "common/json_tree.h"

namespace ql {

// The address right after the first IPv4 prefix of the first TUN inbound
// (type exactly "tun") that has one, as dotted text; its "address" is a
// list of prefixes or, as the kernel reads it, one prefix as a text.
// Errors: the decoding error; "tun address %s has no room for a DNS
// address" (the entry as written) when the successor lies outside the
// prefix; "config has no tun inbound with an IPv4 address", followed by
// ": \"inet4_address\" was removed in kernel 1.12, give the address in
// \"address\"" when a TUN inbound gives its address only in that option.
Result<std::string> tunDNSAddress(const config::Node& root);
Result<std::string> tunDNSAddress(std::string_view config);

// True when some DNS server's type is exactly "local"; false also when the
// configuration does not decode.
bool hasLocalDNS(const config::Node& root);
bool hasLocalDNS(std::string_view config);

// The configuration for the kernel: every DNS server of type "local" replaced
// in place by {"type":"udp","tag":T,"server":A} for one usable address, or
// {"type":"local","tag":T,"servers":[...]} for several, T being the old
// server's tag or null. With no usable address the input comes back
// unchanged; otherwise the whole document is re-encoded (two-space indent,
// sorted members, HTML-safe escapes, numbers as shortest doubles). Fails only
// when the configuration does not parse.
Result<std::string> rewriteLocalDNS(std::string_view config, const std::vector<std::string>& dnsList);

// The same replacement on a tree; false (tree untouched) when `dnsList` has
// no usable address.
bool rewriteLocalDNS(config::Tree& tree, const std::vector<std::string>& dnsList);

// The "local" DNS servers of a vetted tree as places in its text, so that
// every later rewrite for the kernel splices the few new servers into the
// kept text instead of decoding the whole configuration again.
class LocalDNSSpans {
 public:
  LocalDNSSpans() = default;
  // Notes the servers that rewriteLocalDNS would replace in `root`.
  explicit LocalDNSSpans(const config::Node& root);

  // encodeTree(root, sizeHint), noting where the servers were written. To
  // be called once, on the root given to the constructor, unedited since.
  std::string encode(const config::Node& root, size_t sizeHint);

  // What rewriteLocalDNS(vetted, dnsList) returns, for the text that
  // encode returned: the same bytes, made from the kept places without
  // decoding any of `vetted`. (Only where member names hold invalid UTF-8
  // could decoding the text sort them anew, as U+FFFD; the kept text keeps
  // the vetted order.)
  Result<std::string> rewrite(std::string_view vetted, const std::vector<std::string>& dnsList) const;

  bool empty() const { return servers_.empty(); }

 private:
  struct Server {
    config::TextSpan span;  // the whole server object
    config::TextSpan tag;   // its "tag" member's value
    bool tagged;            // whether it has a "tag"
  };
  std::vector<const config::Node*> marked_;  // per server: the server, its tag or null
  std::vector<Server> servers_;
};

}  // namespace ql
