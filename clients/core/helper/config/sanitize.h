// Vetting of the kernel configuration that the desktop application sends
// with "start".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_tree.h"

namespace ql {

// Vets and cleans `config` and returns it re-encoded (see common/json_encode.h):
//  - refuses an empty text ("config is empty"), nesting deeper than
//    config::kMaxNesting ("config: exceeded max depth"), option names that
//    the kernel would confuse (validateConfigKeys), text after the first
//    value ("config: trailing JSON data"), and a root that is neither an
//    object nor null; these failures, like the reader's, carry the prefix
//    "config: ";
//  - puts the tree into the one form the kernel reads only one way
//    (canonicalize: names spelt as their options, null members dropped),
//    with its refusals; every later step judges, and the text returned
//    holds, that form;
//  - removes "log"."output" and the web-interface options of
//    "experimental"."clash_api" ("external_ui", "external_ui_download_url",
//    "external_ui_download_detour");
//  - refuses a non-empty text "external_controller" there that is not a
//    loopback address ("config: clash_api.external_controller %q must be a
//    loopback address");
//  - refuses, in the same words, a "listen" of "experimental"."debug" or
//    "experimental"."v2ray_api" that is not a loopback address, and a
//    "services" entry of a management type (ssm-api, api) whose "listen" is
//    not a loopback IP address, absent included ("config: services.listen
//    %q must be a loopback address");
//  - sets "experimental"."cache_file"."path" to `runDir`/"cache.db", and
//    the "tls"."acme"."data_directory" of "inbounds" and "services" entries
//    to `runDir`/"acme" when it is absent or empty;
//  - sets "ntp"."write_to_system" true to false;
//  - keeps the kernel's "sing-box started" line, which the supervisor waits
//    for: a "log"."level" above info ("warn", "error", "fatal", "panic")
//    becomes "info", a "log"."disabled" true becomes false;
//  - confines every file path to `allowedDirs`, relative ones taken from
//    `runDir`, and applies the rules on single options (checkPaths and
//    vetOption, whose messages pass unchanged).
// Each edit applies only where every object on the way is an object. A null
// root passes as "null". Stateless; nothing is written anywhere.
Result<std::string> sanitizeConfig(std::string_view config, const std::vector<std::string>& allowedDirs,
                                   const std::string& runDir);

// True when `address` is a host and port (split at the last colon, the host
// possibly in brackets) whose host is "localhost" or an IPv4 address
// (dotted decimal) or IPv6 address (no zone) on the loopback interface:
// 127.0.0.0/8, the same mapped into IPv6, or ::1. The port is not examined.
bool loopback(std::string_view address);

// The vetting of sanitizeConfig with the same failures, returning the vetted
// tree instead of its text, so that a caller can work out more from the one
// reading of `config` before it encodes the tree itself.
Result<config::Tree> vetConfig(std::string_view config, const std::vector<std::string>& allowedDirs,
                               const std::string& runDir);

}  // namespace ql
