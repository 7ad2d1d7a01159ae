// Addresses and URLs in kernel options, judged for where they lead.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ql {

// True when `host`, read strictly (parseIP), is an IPv4 address on
// 127.0.0.0/8, or an IPv6 address (no zone) that is ::1 or maps such an
// IPv4 address.
bool loopbackIP(std::string_view host);

// True when a connection to host name or address `host` may end on this
// machine: empty, "localhost" or a name under it (any case, a final dot
// allowed), an IPv4 address in any form the system resolver accepts
// ("127.1", "0x7f000001", "2130706433") on 127.0.0.0/8 or unspecified, or an
// IPv6 address (a zone and brackets allowed) that is ::1, unspecified, or maps one of
// those IPv4 addresses.
bool reachesThisMachine(std::string_view host);

// The parts of a URL that the vetting judges, split as the kernel's URL
// parser splits them: the fragment and then the query are cut off; the
// scheme is lowered; an authority follows only "//"; the host is the
// authority less user information and port, brackets removed; host and path
// have their percent escapes decoded.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;  // empty for an opaque URL ("file:x") or none after the host
};

// Fails when the text has no scheme or holds a malformed percent escape; the
// message is a reason to follow the quoted URL ("has no scheme").
Result<URLParts> splitURL(std::string_view url);

}  // namespace ql
