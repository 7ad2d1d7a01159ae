// The three networksetup queries the helper makes, run through the Runner
// seam as "/usr/sbin/networksetup". Every failure names the service (or the
// query) and carries the tool's own text, so a log line or a failed start
// says which service refused and what the tool said.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace ql {

// The enabled network services in networksetup's order (disabled ones, listed
// with a leading "*", are left out), or "networksetup
// -listallnetworkservices: REASON OUTPUT".
Result<std::vector<std::string>> networkServices(Runner& runner);

// The manual DNS servers of one service: the lines of `-getdnsservers` that
// are IP addresses (zones allowed), trimmed, or an empty list when the tool
// prints its sentence that none are set. Anything else (an error text with
// exit status 0, garbage, no output) is a failed read, never "no servers":
// "networksetup NAME: unexpected output OUTPUT"; a failed run gives
// "networksetup NAME: REASON OUTPUT".
Result<std::vector<std::string>> serviceDNS(Runner& runner, std::string_view service);

// What `-getdnsservers` printed for `service`, read as serviceDNS reads it.
Result<std::vector<std::string>> parseServiceDNS(std::string_view service,
                                                 std::string_view output);

// Sets the service's manual DNS servers; an empty list clears them ("Empty").
// Fails with "networksetup NAME: REASON OUTPUT", OUTPUT being the tool's
// combined output trimmed (possibly empty, after the blank).
Status setServiceDNS(Runner& runner, std::string_view service,
                     const std::vector<std::string>& servers);

}  // namespace ql
