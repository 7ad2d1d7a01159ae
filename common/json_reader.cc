#include "common/json_reader.h"

// RapidJSON's SSE2 scanning (RAPIDJSON_SSE2) stays off: in the 1.1 release
// its string scan takes only bytes up to 0x19 for control characters, so a
// raw 0x1A inside a text would be read as valid. The scan of plain runs
// below is ours instead.

#include <rapidjson/error/en.h>

// RapidJSON's parse stack starts out null, and its first push computes
// null + n before it allocates: undefined behaviour, harmless in practice,
// that Clang's sanitizer reports. The reader's code is left out of that one
// check here; the reader type of its own (see ParseStackAllocator) keeps its
// instantiations apart from those of other users of RapidJSON, which the
// linker could otherwise pick instead.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "common/json_reading.h"
#include "common/json_bytes.h"
#include "common/json_tree.h"

namespace ql::config {
namespace {

// The in-place stream over the reader's copy, which tells the handler
// whether the text just read holds no byte a writer must look at.
struct TextStream : rapidjson::InsituStringStream {
  TextStream(char* text, bool* plainText) : rapidjson::InsituStringStream(text), plain(plainText) {}
  // Shared with the stream's local copies that the reader makes.
  bool* plain;
};

}  // namespace
}  // namespace ql::config

// Copied into locals by the reader, as its own in-place stream is.
template <>
struct rapidjson::StreamTraits<ql::config::TextStream> {
  enum { copyOptimization = 1 };
};

namespace ql::config {
namespace {

// Iterative, so nesting costs the parser's heap stack and never ours; in
// place, so texts need no copies; numbers as literals, so no digit is lost
// before the tree decides what a number is.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

struct ParseStackAllocator : rapidjson::CrtAllocator {};

}  // namespace
}  // namespace ql::config

using QlReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ql::config::ParseStackAllocator>;

namespace ql::config {
namespace {

// Bytes the scans may read past the terminating NUL: a block at a time.
constexpr size_t kPadding = 16;

#if !defined(__SSE2__)
// The high bit of each byte of `w` that ends a plain run of a text: the
// quote, the backslash, a control character (the terminator among them);
// the lowest mark is exact, as with json::hasByte.
uint64_t textEnds(uint64_t w) {
  using json::kHighs, json::kOnes;
  return ((w - kOnes * 0x20) & ~w & kHighs) | json::hasByte(w, '"') | json::hasByte(w, '\\');
}
#endif

// The first byte at or after `p` that ends a run the reader copies as it
// is; the terminator stops the search, so it stays within the text and its
// padding.
#if defined(__SSE2__)
char* plainRunEnd(char* p) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
  for (;; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned: a byte is a control character when the lesser of it and
    // 0x1F is itself.
    __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ends))) return p + std::countr_zero(m);
  }
}
#else
char* plainRunEnd(char* p) {
  for (;; p += 8) {
    if (uint64_t m = textEnds(json::load64(p))) return p + json::firstMarked(m);
  }
}
#endif

// The first byte at or after `p` that a writer cannot copy as it is
// (json::specialBytes); the quote and the terminator are among them.
char* writableRunEnd(char* p) {
#if defined(__SSE2__)
  for (;; p += 16) {
    if (unsigned m = json::specialBlock(p)) return p + std::countr_zero(m);
  }
#else
  for (;; p += 8) {
    if (uint64_t m = json::specialBytes(json::load64(p))) return p + json::firstMarked(m);
  }
#endif
}

}  // namespace
}  // namespace ql::config

// The reader's hook for the run of a text up to its next quote, backslash
// or control character (it ships one only with its SSE scans). It is called
// as a text starts and after each escape. Every escape is longer than what
// it decodes to, so the decoded bytes lag behind the input from a text's
// first escape on: until then the run stays where it is, and the text's
// first run also tells whether the whole text is plain.
template <>
template <>
inline void QlReader::ScanCopyUnescapedString(ql::config::TextStream& is, ql::config::TextStream&) {
  char* p = is.src_;
  if (is.dst_ == p) {
    char* w = ql::config::writableRunEnd(p);
    *is.plain = *w == '"';
    is.src_ = is.dst_ = *is.plain ? w : ql::config::plainRunEnd(w);
    return;
  }
  char* end = ql::config::plainRunEnd(p);
  auto n = static_cast<size_t>(end - p);
  std::memmove(is.dst_, p, n);
  is.src_ = end;
  is.dst_ += n;
}

namespace ql::config {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string atOffset(std::string_view what, size_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

std::string rapidText(rapidjson::ParseErrorCode code) {
  std::string s = rapidjson::GetParseError_En(code);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Where the tokens go: to a TokenSink in batches (one call per token would
// cost more than most sinks' work on it) ...
class Batches {
 public:
  explicit Batches(TokenSink& sink) : sink_(sink) {}

  // False when the sink refused the batch this token completed.
  bool emit(const Token& t, std::string& failure) {
    batch_[pending_++] = t;
    return pending_ < kBatch || flush(failure);
  }
  bool flush(std::string& failure) {
    size_t n = pending_;
    pending_ = 0;
    return n == 0 || sink_.tokens(std::span<const Token>(batch_, n), failure);
  }

 private:
  static constexpr size_t kBatch = 256;

  TokenSink& sink_;
  Token batch_[kBatch];
  size_t pending_ = 0;
};

// ... or one by one to a TreeBuilder, whose work on a token is inlined at
// the place the token is read, so that no token is stored and read back.
class Direct {
 public:
  explicit Direct(TreeBuilder& builder) : builder_(builder) {}

  [[gnu::always_inline]] bool emit(const Token& t, std::string& failure) { return builder_.token(t, failure); }
  bool flush(std::string&) { return true; }

 private:
  TreeBuilder& builder_;
};

// Turns RapidJSON's SAX calls into tokens.
template <class Out>
class Handler : public json::LiteralNumbersOnly {
 public:
  Handler(Out& out, const char* base, const bool& plain, size_t maxDepth)
      : out_(out), base_(base), plain_(plain), maxDepth_(maxDepth) {}

  bool Null() { return emit(Token{{}, TokenKind::Null}); }
  bool Bool(bool b) { return emit(Token{{}, TokenKind::Bool, b}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string_view lit(s, n);
    if (!json::finiteLiteral(lit)) {
      if (flush()) {
        failure = atOffset(rapidText(rapidjson::kParseErrorNumberTooBig), static_cast<size_t>(s - base_));
      }
      return false;
    }
    return emit(Token{lit, TokenKind::Number});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return emit(Token{{s, n}, TokenKind::String, false, plain_});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return emit(Token{{s, n}, TokenKind::Key, false, plain_}); }
  bool StartObject() { return open() && emit(Token{{}, TokenKind::BeginObject}); }
  bool EndObject(rapidjson::SizeType) {
    depth_--;
    return emit(Token{{}, TokenKind::EndObject});
  }
  bool StartArray() { return open() && emit(Token{{}, TokenKind::BeginArray}); }
  bool EndArray(rapidjson::SizeType) {
    depth_--;
    return emit(Token{{}, TokenKind::EndArray});
  }

  // Hands the pending tokens on; false when they were refused.
  bool flush() { return out_.flush(failure); }

  std::string failure;

 private:
  bool open() {
    if (++depth_ <= maxDepth_) return true;
    if (flush()) failure = std::string(kTooDeep);
    return false;
  }

  [[gnu::always_inline]] bool emit(const Token& t) { return out_.emit(t, failure); }

  Out& out_;
  const char* base_;
  const bool& plain_;
  size_t maxDepth_;
  size_t depth_ = 0;
};

// A closing bracket where a value should start: RapidJSON reports it as an
// invalid value (or, at the top, an empty document) at the bracket. It is
// told apart from a broken literal such as "tru]" by what precedes it: a
// separator, or nothing at all.
bool delimiterInsteadOfValue(rapidjson::ParseErrorCode code, const char* buf, size_t start,
                             size_t offset) {
  if (code != rapidjson::kParseErrorValueInvalid && code != rapidjson::kParseErrorDocumentEmpty) {
    return false;
  }
  if (buf[offset] != ']' && buf[offset] != '}') return false;
  size_t i = offset;
  while (i > start && isJsonSpace(buf[i - 1])) i--;
  // Separators are never rewritten by the in-place decoding of texts.
  return i == start || buf[i - 1] == ',' || buf[i - 1] == ':';
}

}  // namespace

TokenReader::TokenReader(std::string_view json, size_t maxDepth)
    : text_(new char[json.size() + 1 + kPadding]), size_(json.size()), maxDepth_(maxDepth) {
  char* buf = text_.get();
  if (!json.empty()) std::memcpy(buf, json.data(), json.size());
  std::memset(buf + json.size(), 0, 1 + kPadding);
  // RapidJSON refuses a surrogate escape that is not half of a pair; the
  // kernel reads one as U+FFFD.
  json::replaceLoneSurrogateEscapes(std::span<char>(buf, size_));
}

template <class Out, class Sink>
Status TokenReader::read(Sink& sink) {
  char* buf = text_.get();
  size_t start = pos_;
  bool plain = false;
  TextStream is(buf + start, &plain);
  Out out(sink);
  Handler<Out> handler(out, buf, plain, maxDepth_);
  QlReader reader;
  rapidjson::ParseResult pr = reader.Parse<kParseFlags>(is, handler);
  if (pr.Code() == rapidjson::kParseErrorTermination) return Error{std::move(handler.failure)};
  // The tokens before the place of a syntax error may hold a failure of the
  // sink's, which comes first.
  if (!handler.flush()) return Error{std::move(handler.failure)};
  if (!pr.IsError()) {
    pos_ = start + is.Tell();
    return Status();
  }
  size_t offset = start + pr.Offset();
  if (offset >= size_) return Error{std::string(kEOF)};
  if (delimiterInsteadOfValue(pr.Code(), buf, start, offset)) return Error{std::string(kUnexpectedDelimiter)};
  return Error{atOffset(rapidText(pr.Code()), offset)};
}

Status TokenReader::readValue(TokenSink& sink) { return read<Batches>(sink); }

Status TokenReader::readValue(TreeBuilder& builder) { return read<Direct>(builder); }

bool TokenReader::atEnd() const {
  const char* buf = text_.get();
  for (size_t i = pos_; i < size_; i++) {
    if (!isJsonSpace(buf[i])) return false;
  }
  return true;
}

}  // namespace ql::config
