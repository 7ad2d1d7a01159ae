// A read-only view of a configuration text as one flat table of values, and
// its compact re-encoding with chosen values left out.
//
// Pruning re-encodes the whole configuration, often megabytes, on every
// round. Building a json::Value tree for that (a heap string per value, a
// recursive teardown) costs several times the pruning itself; this view
// keeps spans of the text instead and decodes only strings that carry
// escapes.
//
// The view takes only plain documents (see configDoc::parse) and declines
// the rest, which then go through json::parse. For every text it takes, it
// reads the same values as json::parse with ignoreTrailing, and encode
// writes what json::encode writes for the tree with the left-out values
// removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ql::qlclient {

class configDoc {
 public:
  using index = uint32_t;
  static constexpr index kNone = UINT32_MAX;
  enum class kind : uint8_t { Null, Bool, Number, String, Array, Object };

  // Reads the first value of `text`, which must be an object; what follows
  // it is not examined. Declines (nullopt) anything json::parse might read
  // differently or refuse: a byte-order mark, another root, any syntax error,
  // raw control characters or \u escapes of surrogates in strings, numbers
  // longer than 64 characters or with exponents of three or more digits, and
  // texts of 4 GiB or more. The view refers to `text`, which must outlive it.
  static std::optional<configDoc> parse(std::string_view text);

  // The root object.
  index root() const { return 0; }
  // Number of values, keys included; indices run below it.
  size_t size() const { return values_.size(); }

  kind kindOf(index v) const { return values_[v].k; }
  bool isObject(index v) const { return v != kNone && kindOf(v) == kind::Object; }
  bool isArray(index v) const { return v != kNone && kindOf(v) == kind::Array; }
  bool isString(index v) const { return v != kNone && kindOf(v) == kind::String; }

  // A string's decoded contents. The view stays valid as long as this.
  std::string_view text(index s) const;

  // Children. Arrays: the items in order. Objects: the member keys in
  // order; a member's value is the index after its key.
  index firstChild(index container) const { return container + 1; }
  index endOfChildren(index container) const { return values_[container].next; }
  index nextSibling(index child) const { return values_[child].next; }
  index nextMember(index key) const { return values_[key + 1].next; }

  // The value of the first member named `key`; kNone when there is none or
  // `object` is not an object (or is kNone).
  index find(index object, std::string_view key) const;
  // The text of member `key` when it is a string, else empty.
  std::string_view stringField(index object, std::string_view key) const;

  // Appends the compact encoding of the root: object members in ascending
  // byte order of their names (stable for equal names), numbers as written,
  // strings escaped as json::appendString does. Values whose `leaveOut`
  // entry is true are left out: array items, and object members by the
  // index of their value. With `asString` the encoding is itself escaped as
  // the contents of a JSON string (quotes and backslashes doubled), without
  // the enclosing quotes.
  void encode(std::string& out, const std::vector<bool>& leaveOut, bool asString) const;

 private:
  struct value {
    kind k;
    bool plain;    // strings: the raw span is the text, and json::appendString copies it unchanged
    bool escaped;  // strings: the raw span holds backslash escapes
    uint32_t begin;  // strings: the span between the quotes; numbers, booleans: the literal
    uint32_t end;
    index next;  // the index after this value's subtree
  };
  class parser;
  class encoder;

  explicit configDoc(std::string_view text) : text_(text) {}

  std::string_view raw(index v) const {
    return text_.substr(values_[v].begin, values_[v].end - values_[v].begin);
  }

  std::string_view text_;
  std::vector<value> values_;
  // Decoded texts of escaped strings, made on first use.
  mutable std::unordered_map<index, std::string> decoded_;
};

}  // namespace ql::qlclient
