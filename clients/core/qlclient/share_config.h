// Small readers of kernel configuration members shared by the failed-node
// pruning and the Google CN rewrite.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace ql::qlclient {

// Parses a kernel configuration whose root must be a JSON object. The literal
// null counts as an object without members. Fails with "配置格式不对:" and the
// parser's message, or with a note of what the root is instead of an object.
Result<json::Value> parseConfigObject(std::string_view text, const json::ParseOptions& options);

// The items of `obj`'s member `key` when `obj` is an object and that member is
// an array; otherwise an empty list. `obj` may be null. The reference stays
// valid as long as the member does.
const std::vector<json::Value>& arrayField(const json::Value* obj, std::string_view key);

}  // namespace ql::qlclient
