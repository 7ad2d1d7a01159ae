// IP address texts, read strictly and printed in one canonical form: strict
// dotted-decimal IPv4, any standard IPv6 form with an optional zone. The
// system DNS code compares and deduplicates server lists by that form; the
// vetting judges the addresses a configuration names from the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

struct IPAddr {
  bool is4 = false;                  // dotted IPv4; IPv4-mapped IPv6 addresses are not
  std::array<uint8_t, 16> bytes{};   // network order; IPv4 uses the first four
  std::string zone;                  // IPv6 only: the text after "%", never empty when set
};

// Parses `text` exactly (no white space is trimmed). IPv4 is four decimal
// fields of 0 to 255 without leading zeros; IPv6 is any RFC 4291 text form,
// with an optional IPv4 tail (same IPv4 rule) and an optional "%zone".
// Returns nothing when the text is not such an address; a NUL anywhere,
// zone included, makes it none.
std::optional<IPAddr> parseIP(std::string_view text);

// The canonical text without the zone: dotted decimal for IPv4; RFC 5952 for
// IPv6 (lower-case hex, the first longest run of two or more zero groups as
// "::"), except that IPv4-mapped addresses read "::ffff:a.b.c.d".
std::string formatIP(const IPAddr& addr);

// True for 0.0.0.0 and ::.
bool isUnspecified(const IPAddr& addr);

// True for an IPv6 address that maps an IPv4 one (::ffff:a.b.c.d), whose
// IPv4 bytes are then bytes[12] to bytes[15].
bool isMapped(const IPAddr& addr);

struct IPPrefix {
  IPAddr addr;  // as written, not masked; never has a zone
  int bits = 0;
};

// Parses "address/bits" with a decimal length (no sign, no leading zeros)
// that fits the address family. Zones are refused.
std::optional<IPPrefix> parsePrefix(std::string_view text);

}  // namespace ql
