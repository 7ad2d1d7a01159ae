// A streaming JSON token reader over an in-memory document: RapidJSON's
// reader, the one that reads every JSON text the product reads (the request
// line's reader is the same library over the line).
//
// The reader hands out a document as a stream of tokens without building a
// tree; consumers (the option-name validation, the tree builder) are sinks
// that see every token in document order. Nesting depth costs heap, not
// stack, so documents as deep as the control protocol admits are safe on any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ql::config {

// The reader's message when the input ends before a value is complete.
inline constexpr std::string_view kEOF = "EOF";

// The reader's message for "]" or "}" where a value should start.
inline constexpr std::string_view kUnexpectedDelimiter = "unexpected JSON delimiter";

// How deep arrays and objects may nest, the outermost counting as level 1,
// unless a reader is given another limit. The kernel's configurations stay
// under 20 levels (a logical route rule adds two, an inline rule set six);
// 32 leaves room for rules nested a few levels further while keeping small
// what nesting costs: the written text indents two blanks a level, so a
// document read within the limit is encoded in at most (2 * 32 + 2) times
// its own size.
inline constexpr size_t kMaxNesting = 32;

// The reader's message for a container nested deeper than its limit.
inline constexpr std::string_view kTooDeep = "exceeded max depth";

class TreeBuilder;

enum class TokenKind : uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // a member name
  String,  // a text value
  Number,
  Bool,
  Null,
};

struct Token {
  // Key and String: the text with its escapes resolved (any bytes, not
  // necessarily valid UTF-8); Number: the literal as written. The bytes stay
  // valid while the reader's storage() is held.
  std::string_view text;
  TokenKind kind;
  bool boolean = false;
  // Key and String: true when the text holds no byte that a JSON writer
  // must escape or check (json::specialBytes) and no escape; false when it
  // may.
  bool plain = false;
};

// Receives the tokens of one value in document order, a batch at a time
// (one call per token would cost more than most sinks' work on it).
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Takes the next tokens. Returning false stops the read; `failure` then
  // holds the reason, which readValue returns unchanged.
  virtual bool tokens(std::span<const Token> batch, std::string& failure) = 0;
};

class TokenReader {
 public:
  // Reads from a private copy of `json` (escapes are resolved in place).
  // A container nested deeper than `maxDepth` levels fails the read with
  // kTooDeep before its first token, so nothing the reader or a sink keeps
  // per level grows past the limit.
  explicit TokenReader(std::string_view json, size_t maxDepth = kMaxNesting);

  // Reads the next JSON value and hands its tokens to `sink`, stopping right
  // after the value's last token. The sink sees every token before the
  // place of a syntax error, so that a failure of its own there comes first.
  // Fails with the sink's reason; with "EOF" when the input ends first (only
  // white space left, or a value cut off); with "unexpected JSON delimiter"
  // for a "]" or "}" where a value should start; with "exceeded max depth"
  // for a container nested deeper than the limit; with "number too big to be
  // stored in double at offset N" for a number beyond the range of a
  // double; or with another syntax error and its byte offset. After a
  // failure the position is unspecified.
  Status readValue(TokenSink& sink);
  // As readValue(TokenSink&), each token handed to the builder as it is
  // read instead of in batches: the same tree, and the same outcome, as
  // through the builder's tokens().
  Status readValue(TreeBuilder& builder);

  // True when nothing but JSON white space follows the last value read.
  bool atEnd() const;

  // The bytes that token texts point into.
  std::shared_ptr<const char[]> storage() const { return text_; }

 private:
  template <class Out, class Sink>
  Status read(Sink& sink);

  std::shared_ptr<char[]> text_;  // the copy, NUL-terminated, then zero padding for block reads
  size_t size_;
  size_t maxDepth_;
  size_t pos_ = 0;  // offset of the next unread byte
};

}  // namespace ql::config
