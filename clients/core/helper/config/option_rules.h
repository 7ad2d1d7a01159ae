// Rules on single kernel options, wherever in the document they stand.
//
// The kernel runs as root; these options would otherwise let the sender
// run programs, serve files or reach this machine's loopback services. The
// confinement walk (checkPaths) applies them to every member it meets, so
// the document is still walked once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_tree.h"
#include "common/error.h"

namespace ql {

// Judges member `key` holding `value`:
//  - "extra_args" or "torrc" with anything but null, [] or {}: "config:
//    option %q would pass options to a child program";
//  - "masquerade" as a non-empty text URL: the scheme must be http or https (any
//    case) or file ("config: masquerade %q must be an http or https URL"),
//    an http(s) host must not lead to this machine ("config: masquerade %q
//    must not proxy to this machine"); a file URL's path is appended to
//    `paths`;
//  - "masquerade" as an object of "type" "proxy": the same for its "url"
//    ("config: masquerade.url %q ...");
//  - "plugin_opts" as a text: the value of each "cert" option is appended
//    to `paths`.
// Appended paths are to be confined under `key` like any file path. Other
// members pass untouched.
Status vetOption(std::string_view key, const config::Node& value, std::vector<std::string>& paths);

// The values of option `name` in plugin options "a=b;c=d", where a
// backslash takes the next character as it is.
std::vector<std::string> pluginOptions(std::string_view opts, std::string_view name);

}  // namespace ql
