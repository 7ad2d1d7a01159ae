// The two places where the kernel configuration meets system DNS: the TUN
// inbound decides the TUN DNS address, and DNS servers of type "local" are
// filled with the network DNS list. Pure functions of their arguments, applied
// to the configuration after vetting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ql {

// The address right after the first IPv4 prefix of the first TUN inbound
// (type exactly "tun") that has one, as dotted text. Errors: the decoding
// error; "tun address %s has no room for a DNS address" (the entry as
// written) when the successor lies outside the prefix; "config has no tun
// inbound with an IPv4 address".
Result<std::string> tunDNSAddress(std::string_view config);

// True when some DNS server's type is exactly "local"; false also when the
// configuration does not decode.
bool hasLocalDNS(std::string_view config);

// The configuration for the kernel: every DNS server of type "local" replaced
// in place by {"type":"udp","tag":T,"server":A} for one usable address, or
// {"type":"local","tag":T,"servers":[...]} for several, T being the old
// server's tag or null. With no usable address the input comes back
// unchanged; otherwise the whole document is re-encoded (two-space indent,
// sorted members, HTML-safe escapes, numbers as shortest doubles). Fails only
// when the configuration does not parse.
Result<std::string> rewriteLocalDNS(std::string_view config, const std::vector<std::string>& dnsList);

}  // namespace ql
