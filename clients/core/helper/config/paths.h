// Confinement of the file paths that a kernel configuration names.
//
// The kernel runs as root and reads or writes every file its configuration
// names, so each such path must lie inside the allowed directories once
// symbolic links are followed. Paths are judged, never rewritten: a relative
// path reaches the kernel as written and is resolved by it against the run
// directory, so it is judged the same way here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_tree.h"
#include "common/error.h"

namespace ql {

// Walks `value` and checks every path held by a file-key member (see
// fileKey): a text, or each text of an array of texts; other values under a
// file key are walked like any other. Skipped: "path" in an object whose
// "type" is "http", "ws", "httpupgrade", "https" or "h3" (an HTTP request
// path), and "process_path", which names programs the kernel compares with
// a connection's process and never opens. A relative path is taken relative
// to `base`; `base`/"cache.db" is always accepted (unless spelt with ".."),
// every other path must be `under` the allowed directories. Fails on the
// first refused value with
//   "config: %s %q is not a plain relative path" (name, value as written)
//     for a relative value that begins with a backslash;
//   "config: %s %q is outside the allowed directories" (name, the value if
//     absolute, else `base` joined with it and cleaned).
// and, before those, "config: %s %q must not refer to an environment
// variable" for a value holding "$" (the kernel expands variables in paths)
// and "config: %s %q must be an absolute path" for a relative program path
// (empty excepted: it names no program)
// ("executable_path": the kernel would look a bare name up in PATH); after
// them "config: %s %q names a file of the helper" for a path that resolves
// to, or below, one of the helper's files in `base` ("config.json",
// "kernel.pid", "kernel.log", "kernel.launch", "dns-backup.json", "dns-tun"
// and their ".tmp" siblings,
// in any case). A symbolic link is followed by its text even when its
// target does not exist. Every member also passes vetOption, and the paths
// it finds are checked here under the member's name.
// Which value is reported when several would be is not fixed.
Status checkPaths(const config::Node& value, const std::vector<std::string>& allowedDirs,
                  const std::string& base);

// True when `path` is absolute and, resolved (see resolve), equals or lies
// below one of `dirs`, each cleaned and resolved.
bool under(std::string_view path, const std::vector<std::string>& dirs);

// `path` as the system finds it: an absolute path is followed element by
// element from the root, each link (by its text, even when its target does
// not exist) before any ".." after it, up to the first element that does
// not exist; the rest is joined on lexically. So an
// existing path yields its real path, and one whose last elements do not
// exist yet its deepest existing ancestor's real path joined with them. A
// relative path is tried whole and then by ever shorter prefixes against the
// working directory; `path` itself when none resolves.
std::string resolve(std::string_view path);

}  // namespace ql
