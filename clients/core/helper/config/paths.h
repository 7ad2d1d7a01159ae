// Confinement of the file paths that a kernel configuration names.
//
// The kernel runs as root and reads or writes every file its configuration
// names, so each such path must lie inside the allowed directories however
// the kernel forms it, through entries no other user can change. Paths are
// judged, never rewritten: a relative path reaches the kernel as written
// and is resolved by it against the run directory, so it is judged the same
// way here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_tree.h"
#include "common/error.h"

namespace ql {

// Walks `value` once and judges every option by the kernel's option table
// (kernel_schema.h), by where it stands and its entry's "type":
//  - an entry of a typed place (inbounds, outbounds, endpoints, services,
//    dns.servers, route.rule_set, transport, masquerade) whose "type" the
//    table does not know, or refuses: "config: %s type %q is not supported"
//    ("config: %s type is not a string" for another kind of value);
//  - a path option of the table, and as a safety net every member whose
//    name is a file key (see fileKey): a text, or each text of an array
//    (an array holding null or "" fails "config: %s must not hold an empty
//    or null path"); "path" in an object whose "type" is "http", "ws",
//    "httpupgrade", "https" or "h3" is an HTTP request path and skipped,
//    as are the options of free-form maps (HTTP headers and the like);
//  - relays for clients that have not authenticated: "config: %s.server %q
//    must not lead to this machine", and the same for an override address;
//  - a configuration with an entry that takes connections from the network
//    and a loopback listener without authentication: "config: %s has no
//    authentication and would be reachable from the network through %s %q".
// One path is judged as follows. A relative path is taken relative to
// `base`. The kernel opens some paths as written (the system follows each
// link before a ".." after it) and cleans others first (Go's filepath:
// "x/.." is gone whatever x is), so a path with ".." is judged in both
// readings, and both must pass. Fails with
//   "config: %s %q must not refer to an environment variable" for a value
//     holding "$" (the kernel expands variables in paths after this);
//   "config: %s %q must be an absolute path" for a relative program path
//     (empty excepted: it names no program);
//   "config: %s %q is not a plain relative path" (name, value as written)
//     for a relative value that begins with a backslash;
//   "config: %s %q is outside the allowed directories" unless `under` the
//     allowed directories, or, for an option that only reads, a root-owned
//     regular file every user may read, reached only through entries that
//     only root can change (checkRootOnly) and directories every user may
//     search: reading it as root reveals nothing;
//   "config: %s %q leads through %s, which %s" for an entry on the way that
//     a user other than root can change or replace (notRootOnly), and
//     "config: %s %q would be created in %s, which %s" for a missing entry
//     in a directory such a user may write, sticky or not;
// and then, by device and inode and by the names of helper_files.h in the
// form a case-insensitive file system compares, never by spelling alone:
//   "... holds the helper's run directory" for `base` or what holds it;
//   "... names a file of the helper" for one of the helper's files, a hard
//     link to a file directly in `base`, or a path whose element directly
//     in `base` or in an allowed directory is one of the helper's names,
//     there yet or not (a directory the kernel made there would stand in
//     the helper's way);
//   "... names the kernel's cache file, which only experimental.cache_file
//     may name" and "... names the run directory's ACME storage, which only
//     an ACME data_directory may name" for the names the sanitiser pins
//     (`base`/"cache.db" exactly, as the sanitiser writes it, passes for
//     the cache file whatever is there);
//   "... is in the helper's run directory; name a file in the data
//     directory" (or "would be created in") for any other name directly in
//     `base`; a path into a subdirectory of `base` ("rules/geo.db") passes;
//   "... names a data file's temporary copy" and "... would make a
//     directory among the data files" for an option that may write, at a
//     name ending in ".tmp" in a data-file directory, or at a missing name
//     there that would become a directory;
//   "config: %s %q would serve the ACME storage %q" for a served directory
//     that is, holds or lies in an ACME data directory.
// A symbolic link is followed by its text even when its target does not
// exist. Every member also passes vetOption where the table says so, and
// the paths it finds are checked here under the member's name. Which value
// is reported when several would be is not fixed.
Status checkPaths(const config::Node& value, const std::vector<std::string>& allowedDirs,
                  const std::string& base);

// True when `path` is absolute and, resolved (see resolve) both as written
// and cleaned first, equals or lies below one of `dirs`, each cleaned and
// resolved.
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
