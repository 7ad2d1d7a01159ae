// A generic JSON tree, its reader and its encoder.
//
// The reader is RapidJSON's iterative SAX parser, so nesting depth costs heap,
// not stack. Numbers are kept as their literal text: callers that need a
// double convert with Value::number(), callers that must keep every digit
// (failed-node pruning) encode the literal unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reading.h"
#include "common/json_write.h"

namespace ql::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  static Value null();
  static Value boolean(bool b);
  static Value string(std::string s);
  static Value number(std::string literal);
  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }

  bool asBool() const { return bool_; }
  // The string's contents, or a number's literal text.
  const std::string& text() const { return text_; }
  // A number's value as the nearest double (infinite when out of range).
  double asDouble() const;

  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  // The first member named exactly `key`, or null when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member's text when it is a string, else empty.
  std::string_view stringField(std::string_view key) const;
  // Replaces the first member named `key`, or appends one.
  void set(std::string_view key, Value v);
  // Removes every member named `key`; true when one was removed.
  bool erase(std::string_view key);

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: building a Value instantiates its member
// vector's destructor, which Clang checks eagerly.
inline Value Value::null() { return Value(); }

struct ParseOptions {
  // Arrays and objects nested deeper than this fail ("exceeded max depth");
  // 0 means no limit. The outermost container counts as level 1.
  size_t maxDepth = 0;
  // Accept anything after the first complete value (it is not examined).
  bool ignoreTrailing = false;
};

struct ParseError {
  std::string message;
  size_t offset = 0;
  bool atEnd = false;  // the input ended before the value was complete
};

// Parses one JSON value. Numbers beyond the range of a double are refused. White space around it is allowed; other trailing
// text fails unless options.ignoreTrailing.
Result<Value> parse(std::string_view text, const ParseOptions& options = {},
                    ParseError* detail = nullptr);

enum class Numbers { Literal, Float64 };

struct EncodeOptions {
  int indent = 0;             // 0: compact; n: n blanks per level, one member per line
  bool sortKeys = true;       // members in nameBefore order
  Numbers numbers = Numbers::Literal;
};

std::string encode(const Value& v, const EncodeOptions& options = {});

}  // namespace ql::json
