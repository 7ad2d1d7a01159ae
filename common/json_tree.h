// The tree that the vetting and the DNS adaptation work on.
//
// A generic JSON tree laid out for one pass of building, a few edits and
// one encoding of multi-megabyte documents: nodes are small plain values,
// texts point into the token reader's storage, and every object's and
// array's children sit in one block of an arena owned by the Tree, so
// neither building nor tearing down allocates per node or recurses.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_bytes.h"
#include "common/json_reader.h"
#include "common/error.h"

namespace ql::config {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: no byte of the text needs escaping or checking when it is
  // written (see Token::plain); false when that is not known.
  bool plain = false;
  // Object: every member name passes optionASCIIName (known only to a
  // builder with a NameCheck; false when not known).
  bool optionNames = false;
  // Number and String: bytes of text; Array: elements; Object: members.
  uint32_t size = 0;
  union {
    const char* text = nullptr;  // Number: the literal; String: the bytes
    Node* items;                 // Array
    Member* members;             // Object: sorted by name, names unique as written
  };

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
  std::string_view str() const { return {text, size}; }
  std::span<Node> elements() const { return {items, size}; }  // Array
  std::span<Member> fields() const;  // Object
};

struct Member {
  const char* name = nullptr;
  uint32_t nameSize = 0;
  bool namePlain = false;  // as Node::plain, for the name
  Node value;

  std::string_view key() const { return {name, nameSize}; }
};

inline std::span<Member> Node::fields() const { return {members, size}; }

// Owns the nodes and texts of one document; nodes never move while the Tree
// lives, except that erase and set rearrange the members of the object they
// edit: pointers to that object's member values taken before are stale
// afterwards (nodes further down are not affected).
class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  Node root;

  // The member `name` of `object`, or null (also when `object` is no object).
  static Node* find(const Node& object, std::string_view name);
  // Removes member `name` from `object`; no-op when absent.
  static void erase(Node& object, std::string_view name);
  // Replaces member `name` of `object` with `value`, or adds it in order.
  void set(Node& object, std::string_view name, Node value);
  // A text node whose bytes the Tree owns.
  Node text(std::string_view s);

  // Used by the builder: a block of `n` nodes or members, uninitialised.
  Node* allocItems(size_t n);
  Member* allocMembers(size_t n);
  // Keeps `storage` (the texts the nodes point into) alive with the Tree.
  void keep(std::shared_ptr<const char[]> storage) { storages_.push_back(std::move(storage)); }

 private:
  static Member* lookup(const Node& object, std::string_view name);
  void* alloc(size_t bytes, size_t align);

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  std::vector<std::shared_ptr<const char[]>> storages_;
};

// A caller's rules on the member names of an object, which a TreeBuilder
// applies as it completes the object, so that the names need no walk of
// their own. Asked only about objects whose names need a closer look: one
// holds a byte other than an ASCII small letter, a digit or "_" (see
// optionASCIIName), or one is repeated; of the rest every name is distinct
// and plain.
class NameCheck {
 public:
  virtual ~NameCheck() = default;
  // `members`: the object's members in document order, repeated names
  // included; `key`: the name of the member whose value the object is,
  // null for the root and for elements of arrays. Returning false stops
  // the build; `failure` then holds the reason.
  virtual bool object(std::span<const Member> members, const std::string_view* key, std::string& failure) = 0;
};

// Builds a Tree from the tokens of one value. A member name repeated in an
// object keeps only its last value, as a map-based reader would; so do
// names written as one text (the same but for invalid UTF-8 bytes, each
// written as U+FFFD, which the kernel's reader reads them as), so that
// what is written reads back the same. With a `check`, every object passes
// it as it closes.
class TreeBuilder final : public TokenSink {
 public:
  explicit TreeBuilder(std::shared_ptr<const char[]> storage, NameCheck* check = nullptr);

  bool tokens(std::span<const Token> batch, std::string& failure) override;
  // One token; inline, so that a reader handing tokens over one by one
  // pays no call per token.
  [[gnu::always_inline]] bool token(const Token& t, std::string& failure);

  // The tree of the value read.
  Tree take() { return std::move(tree_); }

 private:
  struct Frame {
    bool object;
    size_t start;  // first pending child in items_ or members_
    std::string_view key;  // the object's member being read
    bool keyPlain;
  };
  // A member and the first bytes of its name, for ordering.
  struct SortKey {
    uint64_t prefix;
    const Member* member;
  };
  static Node scalar(Kind kind, std::string_view text) {
    Node n;
    n.kind = kind;
    n.size = static_cast<uint32_t>(text.size());
    n.text = text.data();
    return n;
  }
  void add(Node n);
  bool close(std::string& failure);
  bool checkObject(const Frame& f, std::string& failure);
  // Writes the `count` members from `from` to `to` in ascending byte order
  // of their names, a repeated name only with its last value in document
  // order; returns how many were written. With kLook, `look` tells whether
  // a name fails optionASCIIName.
  template <bool kLook>
  static size_t sortInto(const Member* from, size_t count, Member* to, std::vector<SortKey>& keys, bool& look);

  Tree tree_;
  NameCheck* check_;
  std::vector<Frame> frames_;
  std::vector<Node> items_;      // pending elements of the open arrays
  std::vector<Member> members_;  // pending members of the open objects
  std::vector<SortKey> sortKeys_;  // scratch for close()
};

// A value is complete: it becomes the root, or a pending child of the
// innermost open container.
inline void TreeBuilder::add(Node n) {
  if (frames_.empty()) {
    tree_.root = n;
    return;
  }
  Frame& f = frames_.back();
  // Filled in place, field by field: a Member put together on the stack
  // and copied whole makes the processor wait for its parts.
  if (f.object) {
    Member& m = members_.emplace_back();
    m.name = f.key.data();
    m.nameSize = static_cast<uint32_t>(f.key.size());
    m.namePlain = f.keyPlain;
    m.value = n;
  } else {
    items_.push_back(n);
  }
}

inline bool TreeBuilder::token(const Token& t, std::string& failure) {
  switch (t.kind) {
    case TokenKind::BeginObject:
      frames_.push_back(Frame{true, members_.size(), {}, false});
      break;
    case TokenKind::BeginArray:
      frames_.push_back(Frame{false, items_.size(), {}, false});
      break;
    case TokenKind::EndObject:
    case TokenKind::EndArray:
      return close(failure);
    case TokenKind::Key:
      frames_.back().key = t.text;
      frames_.back().keyPlain = t.plain;
      break;
    case TokenKind::String: {
      Node n = scalar(Kind::String, t.text);
      n.plain = t.plain;
      add(n);
      break;
    }
    case TokenKind::Number:
      add(scalar(Kind::Number, t.text));
      break;
    case TokenKind::Bool: {
      Node n;
      n.kind = Kind::Bool;
      n.boolean = t.boolean;
      add(n);
      break;
    }
    case TokenKind::Null:
      add(Node{});
      break;
  }
  return true;
}

// What a node is, for messages: "an object", "an array", "a string",
// "a number", "a boolean", "null".
const char* kindName(Kind k);

// Eight bytes that stand for a member name: its first eight as one
// big-endian number, or every byte of a shorter one (some twice, in the
// same places for equal names) with the missing ones zero. Equal names have
// equal prefixes, and a prefix that is smaller belongs to a name that sorts
// before, so most names are told apart without comparing them. Shorter
// names are read in loads that overlap: a byte read twice lands on the
// same place both times. Inline: the sort of every object's members asks
// for each name's.
inline uint64_t namePrefix(std::string_view name) {
  const char* p = name.data();
  size_t n = name.size();
  auto load32 = [](const char* q) {
    uint32_t v = json::load32(q);
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
  };
  if (n >= 8) {
    uint64_t v = json::load64(p);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  if (n >= 4) return uint64_t{load32(p)} << 32 | uint64_t{load32(p + n - 4)} << (8 * (8 - n));
  if (n == 0) return 0;
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// True when `name` holds no ASCII capital and no byte from 0x80, so that it
// is its own lower-case form; `prefix` is its namePrefix. A word at a time.
inline bool lowerASCIIName(std::string_view name, uint64_t prefix) {
  // Bytes below 0x80 take the additions without a carry into the next byte.
  auto lowerWord = [](uint64_t w) {
    using json::kHighs, json::kOnes;
    if (w & kHighs) return false;
    uint64_t fromA = w + kOnes * (0x80 - 'A'), pastZ = w + kOnes * (0x80 - 'Z' - 1);
    return (fromA & ~pastZ & kHighs) == 0;
  };
  // A prefix holds every byte of a name shorter than eight, and zeros.
  if (!lowerWord(prefix)) return false;
  for (size_t i = 8; i < name.size(); i += 8) {
    if (!lowerWord(json::load64(name.data() + std::min(i, name.size() - 8)))) return false;
  }
  return true;
}

// True when `name` is not empty and holds nothing but ASCII small letters,
// digits and "_", the alphabet the kernel's option names are written in;
// `prefix` is its namePrefix. A word at a time.
inline bool optionASCIIName(std::string_view name, uint64_t prefix) {
  using json::kHighs, json::kOnes;
  // Bytes below 0x80 take these additions without a carry into the next
  // byte, so every mark is exact.
  auto word = [](uint64_t w) {
    auto inRange = [](uint64_t v, unsigned lo, unsigned hi) {
      return (v + kOnes * (0x80 - lo)) & ~(v + kOnes * (0x7F - hi)) & kHighs;
    };
    if (w & kHighs) return false;
    uint64_t underscore = ~((w ^ (kOnes * '_')) + kOnes * 0x7F) & kHighs;
    return (inRange(w, 'a', 'z') | inRange(w, '0', '9') | underscore) == kHighs;
  };
  size_t n = name.size();
  if (n == 0) return false;
  if (n < 8) {
    // The name's bytes fill the prefix's first n places (some twice); the
    // rest are zero and stand in as letters here.
    uint64_t mine = ~uint64_t{0} << (8 * (8 - n));
    return word((prefix & mine) | (kOnes * 'a' & ~mine));
  }
  if (!word(prefix)) return false;
  for (size_t i = 8; i < n; i += 8) {
    if (!word(json::load64(name.data() + std::min(i, n - 8)))) return false;
  }
  return true;
}

// Reads one value from `json` into a tree (no name validation, trailing
// text ignored, nesting limited only by `maxDepth`); for tests and tools,
// and for texts read within a limit before. Fails with the reader's
// message.
Result<Tree> parseTree(std::string_view json, size_t maxDepth = SIZE_MAX);

}  // namespace ql::config
