// The one form of a configuration that the vetting judges and the kernel
// is handed.
//
// The kernel matches a member name to its option exactly or after Unicode
// simple case folding, reads a null member as if it were absent, and lets
// the last of two members that reach one option win. The vetting looks
// names up by their exact spelling and would see a null as set. So before
// anything is judged, the tree is put into a form that both read alike:
// every name spelt as the option it reaches, no null member. What is
// judged is then exactly what is written to the kernel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_tree.h"

namespace ql {

// The kernel's spelling of the option that member name `name` reaches:
// every option name is ASCII lower case, digits and underscores, and a
// name reaches one when it folds to it (an ASCII capital to its small
// letter, U+017F long s to "s", U+212A Kelvin sign to "k"). Empty when the
// name can reach no option at all.
std::optional<std::string> optionSpelling(std::string_view name);

// Rewrites `tree` in place into that form, in every object outside the
// free-form maps (HTTP headers, a hosts server's "predefined" table and the
// other maps whose names are data, class 9 of the option table; the values
// of a map of relays are option objects again):
//  - a member whose value is null is removed;
//  - every other member's name becomes optionSpelling of it, the members
//    sorted again by name;
//  - a name that reaches no option fails "config: unknown option %q" (the
//    name as written), as the kernel refuses it;
//  - "reuse_addr" true fails "config: option \"reuse_addr\" would let the
//    kernel listen over another program's socket".
// Two members that reach one option must have been refused before (the
// name check of the reading, "duplicate option"). A null root stays null.
Status canonicalize(config::Tree& tree);

// One option of a tree in that form that the option table gives a rule:
// where it stands, as a JSON pointer ("/inbounds/0/tls/key_path"), and the
// rule's name ("Path", "Relay", ...; see schema::Rule).
struct JudgedOption {
  std::string pointer;
  std::string rule;
  bool operator==(const JudgedOption&) const = default;
};

// Every member of `root` to which the option table, read at the member's
// place as the vetting reads it, gives a rule other than Allowed, in
// document order: what the vetting judged in that tree. The rows that apply
// at every place count only where a kernel option of that name stands in
// an option object (not in a free-form map).
std::vector<JudgedOption> judgedOptions(const config::Node& root);

// The name of rule `r` as judgedOptions writes it.
std::string_view ruleName(int r);

}  // namespace ql
