// The reading of a kernel configuration shared by the failed-node pruning
// and the Google CN rewrite.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json_tree.h"

namespace ql::qlclient {

// Reads a kernel configuration whose root must be a JSON object into the
// tree the vetting builds (members by name, a repeated name keeping its last
// value, numbers as written). The literal null counts as an object without
// members; a leading byte-order mark and anything after the first value are
// ignored. Fails with "配置格式不对:" and the parser's message, or with a note
// of what the root is instead of an object.
Result<config::Tree> parseConfigObject(std::string_view text);

// The member `key` of `obj` when `obj` is an object and that member an
// array; otherwise null. `obj` may be null.
const config::Node* arrayField(const config::Node* obj, std::string_view key);

// The member `key` of `obj` when it is a string; otherwise empty.
std::string_view stringField(const config::Node& obj, std::string_view key);

}  // namespace ql::qlclient
