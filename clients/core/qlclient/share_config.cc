#include "clients/core/qlclient/share_config.h"

#include <string>

#include "common/json.h"

namespace ql::qlclient {

namespace {

constexpr std::string_view kMalformed = "配置格式不对:";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

// The library has always reported a malformed configuration in the general
// reader's words ("unexpected end of JSON input" where the tree's reader
// says "EOF"); a text gets here only when someone hands the library a
// broken one, so reading it a second time for the message costs nothing
// that matters.
Error malformed(std::string_view text) {
  json::ParseOptions options;
  options.ignoreTrailing = true;
  Result<json::Value> v = json::parse(text, options);
  return Error{std::string(kMalformed) + (v.ok() ? std::string("invalid configuration") : v.message())};
}

}  // namespace

Result<config::Tree> parseConfigObject(std::string_view text) {
  std::string_view body = text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
  Result<config::Tree> read = config::parseTree(body);
  if (!read.ok()) return malformed(text);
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
