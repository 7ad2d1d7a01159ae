#include "clients/core/qlclient/share_config.h"

#include <string>

#include "common/json_reading.h"

namespace ql::qlclient {

namespace {

constexpr std::string_view kMalformed = "配置格式不对:";

std::string_view kindOf(config::Kind k) {
  switch (k) {
    case config::Kind::Null: return "null";
    case config::Kind::Bool: return "bool";
    case config::Kind::Number: return "number";
    case config::Kind::String: return "string";
    case config::Kind::Array: return "array";
    case config::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

Result<config::Tree> parseConfigObject(std::string_view text) {
  std::string blanked;
  Result<config::Tree> read = config::parseTree(json::blankByteOrderMark(text, blanked));
  if (!read.ok()) return Error{std::string(kMalformed) + read.message()};
  config::Tree tree = std::move(read).value();
  if (tree.root.kind == config::Kind::Null) {
    tree.root.kind = config::Kind::Object;
    tree.root.size = 0;
    tree.root.members = nullptr;
  }
  if (!tree.root.isObject()) {
    return Error{std::string(kMalformed) + "cannot unmarshal " + std::string(kindOf(tree.root.kind)) +
                 " into an object"};
  }
  return tree;
}

const config::Node* arrayField(const config::Node* obj, std::string_view key) {
  const config::Node* v = obj ? config::Tree::find(*obj, key) : nullptr;
  return v && v->isArray() ? v : nullptr;
}

std::string_view stringField(const config::Node& obj, std::string_view key) {
  const config::Node* v = config::Tree::find(obj, key);
  return v && v->isString() ? v->str() : std::string_view();
}

}  // namespace ql::qlclient
