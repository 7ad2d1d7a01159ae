#include "clients/core/qlclient/share_config.h"

#include <string>

namespace ql::qlclient {

namespace {

std::string_view kindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "bool";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  return "value";
}

}  // namespace

Result<json::Value> parseConfigObject(std::string_view text, const json::ParseOptions& options) {
  constexpr std::string_view kMalformed = "配置格式不对:";
  Result<json::Value> root = json::parse(text, options);
  if (!root.ok()) return root.error(kMalformed);
  if (root->isNull()) return json::Value::object();
  if (!root->isObject()) {
    return Error{std::string(kMalformed) + "cannot unmarshal " + std::string(kindOf(*root)) +
                 " into an object"};
  }
  return root;
}

const std::vector<json::Value>& arrayField(const json::Value* obj, std::string_view key) {
  static const std::vector<json::Value> kNone;
  const json::Value* v = obj ? obj->find(key) : nullptr;
  return (v && v->isArray()) ? v->items() : kNone;
}

}  // namespace ql::qlclient
