// The text forms of a configuration tree: the vetted configuration's
// indented form, and the compact form with numbers as read that failed-node
// pruning writes.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/json_tree.h"

namespace ql::config {

// Encodes `root` with two-blank indentation, one member or element per line,
// members in ascending byte order of their names, "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 as U+FFFD, and numbers in the shortest form
// that reads back as the same double (plain from 1e-6 up to 1e21, else with
// a minimal exponent). No line feed at the end. `sizeHint` (the input size,
// say) only presizes the output.
std::string encodeTree(const Node& root, size_t sizeHint = 0);

struct EncodeStyle {
  bool compact = false;         // no line breaks, no blank after a name's colon
  bool literalNumbers = false;  // every number exactly as read, not in its shortest form
  // The text is written as the contents of a JSON string (each quote and
  // backslash with a backslash before it), without the enclosing quotes.
  bool insideString = false;
};

// As encodeTree, in `style`.
std::string encodeTree(const Node& root, const EncodeStyle& style, size_t sizeHint = 0);

// Where a value was written: bytes [begin, end) of the text, the value's
// nesting depth (the root's is 0) deciding its lines' indentation.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t depth = 0;
};

// As encodeTree, and fills spans[i] with where marked[i] was written (all
// zero when it is not a node of the tree). The nodes are found by address,
// so a node is best marked only after the last edit of the object around it.
std::string encodeTree(const Node& root, size_t sizeHint, std::span<const Node* const> marked,
                       std::vector<TextSpan>& spans);

// `value` as encodeTree writes it at nesting depth `depth` inside a larger
// document: the text that a value written there can be replaced with.
std::string encodeTreeAt(const Node& value, size_t depth);

}  // namespace ql::config
