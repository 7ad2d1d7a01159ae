#include "common/json_reader.h"

// RapidJSON's SSE2 scanning (RAPIDJSON_SSE2) stays off: in the 1.1 release
// its string scan takes only bytes up to 0x19 for control characters, so a
// raw 0x1A inside a text would be read as valid.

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
#include <vector>

#include "common/json_reading.h"
#include "common/json_bytes.h"
#include "common/json_tree.h"
#include "common/unicode.h"

namespace ql::config {
namespace {

// Iterative, so nesting costs the parser's heap stack and never ours; in
// place, so texts need no copies; numbers as literals, so no digit is lost
// before the tree decides what a number is.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

struct ParseStackAllocator : rapidjson::CrtAllocator {};
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ParseStackAllocator>;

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

// Turns RapidJSON's SAX calls into tokens, handed to the sink in batches.
class Adapter {
 public:
  // The first `skip` tokens were handed to the sink already.
  Adapter(TokenSink& sink, const char* base, size_t skip, size_t maxDepth)
      : sink_(sink), base_(base), skip_(skip), maxDepth_(maxDepth) {}

  bool Null() { return emit(Token{{}, TokenKind::Null}); }
  bool Bool(bool b) { return emit(Token{{}, TokenKind::Bool, b}); }
  // Numbers arrive only as literals (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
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
  bool String(const char* s, rapidjson::SizeType n, bool) { return emit(Token{{s, n}, TokenKind::String}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return emit(Token{{s, n}, TokenKind::Key}); }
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

  // Hands the pending tokens to the sink; false when it refused them.
  bool flush() {
    size_t n = pending_;
    pending_ = 0;
    return n == 0 || sink_.tokens(std::span<const Token>(batch_, n), failure);
  }

  std::string failure;

 private:
  static constexpr size_t kBatch = 256;

  // Counted for the tokens skipped as well: they stand in the same nesting.
  bool open() {
    if (++depth_ <= maxDepth_) return true;
    if (flush()) failure = std::string(kTooDeep);
    return false;
  }

  bool emit(const Token& t) {
    if (skip_ > 0) {
      skip_--;
      return true;
    }
    batch_[pending_++] = t;
    return pending_ < kBatch || flush();
  }

  TokenSink& sink_;
  const char* base_;
  size_t skip_;
  size_t maxDepth_;
  size_t depth_ = 0;
  Token batch_[kBatch];
  size_t pending_ = 0;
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


// Where the scanner's tokens go: to a TokenSink in batches (one call per
// token would cost more than most sinks' work on it) ...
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
    if (n == 0) return true;
    if (!sink_.tokens(std::span<const Token>(batch_, n), failure)) return false;
    delivered_ += n;
    return true;
  }
  // Tokens the sink has taken.
  size_t delivered() const { return delivered_; }

 private:
  static constexpr size_t kBatch = 256;

  TokenSink& sink_;
  Token batch_[kBatch];
  size_t pending_ = 0;
  size_t delivered_ = 0;
};

// ... or one by one to a TreeBuilder, whose work on a token is inlined at
// the place the token is read, so that no token is stored and read back.
class Direct {
 public:
  explicit Direct(TreeBuilder& builder) : builder_(builder) {}

  [[gnu::always_inline]] bool emit(const Token& t, std::string& failure) {
    if (!builder_.token(t, failure)) return false;
    delivered_++;
    return true;
  }
  bool flush(std::string&) { return true; }
  size_t delivered() const { return delivered_; }

 private:
  TreeBuilder& builder_;
  size_t delivered_ = 0;
};

// The reader of the accept path. A configuration is read far more often than
// it is refused, so this scanner only has to know valid JSON: at anything
// else (a syntax error, a number that may lie beyond a double) it gives up
// and the RapidJSON-based reader reads the value again for the exact
// message and offset, skipping the tokens the sink has had already. Only
// tokens checked whole reach the sink, which RapidJSON hands out alike, so
// the sink sees one stream either way.
template <class Out>
class Scanner {
 public:
  enum class Outcome { Read, Refused, GaveUp };

  Scanner(TokenReader::Storage& store, char* text, size_t pos, size_t maxDepth, Out& out)
      : store_(store), p_(text + pos), maxDepth_(maxDepth), out_(out) {}

  Outcome run();

  const char* at() const { return p_; }
  std::string failure;

 private:
  // False when the sink refused this token, or the batch it completed.
  [[gnu::always_inline]] bool emit(const Token& t) {
    if (out_.emit(t, failure)) return true;
    refused_ = true;
    return false;
  }
  bool flush() {
    if (out_.flush(failure)) return true;
    refused_ = true;
    return false;
  }
  bool open(bool object, bool& empty);
  // The outcome of a step that failed: the sink's refusal, or the input's.
  Outcome stop() const { return refused_ ? Outcome::Refused : Outcome::GaveUp; }
  bool member();
  template <TokenKind kKind>
  bool text();
  bool escapedText(const char* begin, TokenKind kind);
  bool escape(std::string& out);
  bool number();
  bool literal(std::string_view word) {
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  void skipSpace() {
    while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') p_++;
  }

  TokenReader::Storage& store_;
  std::string decoded_;  // the text being decoded
  const char* p_;
  size_t maxDepth_;
  Out& out_;
  std::vector<uint8_t> objects_;  // the open containers, innermost last: 1 object, 0 array
  bool refused_ = false;
};

}  // namespace

struct TokenReader::Storage {
  std::unique_ptr<char[]> text;

  // A lasting copy of `s`, a decoded text.
  std::string_view keep(std::string_view s) {
    if (s.size() > left_) {
      // Small blocks: escapes are rare, most documents have none.
      size_t n = std::max(kBlock, s.size());
      blocks_.emplace_back(new char[n]);
      next_ = blocks_.back().get();
      left_ = n;
    }
    if (!s.empty()) std::memcpy(next_, s.data(), s.size());
    std::string_view kept(next_, s.size());
    next_ += s.size();
    left_ -= s.size();
    return kept;
  }

 private:
  static constexpr size_t kBlock = 16u << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

namespace {

// Bytes the scanner may read past the terminating NUL: a block at a time.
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

// The first byte at or after `p` that ends a plain run; the terminator
// stops the search, so it stays within the text and its padding.
#if defined(__SSE2__)
const char* plainRunEnd(const char* p) {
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
const char* plainRunEnd(const char* p) {
  for (;; p += 8) {
    if (uint64_t m = textEnds(json::load64(p))) return p + json::firstMarked(m);
  }
}
#endif

// The first byte at or after `p` that a writer cannot copy as it is
// (json::specialBytes); the terminator is one of them.
const char* writableRunEnd(const char* p) {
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether RapidJSON takes the number literal `lit` as one that fits a
// double, as it judges within a document.
bool rapidTakesNumber(std::string_view lit) {
  struct Accept : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Accept> {
    bool Default() { return true; }
  } accept;
  std::string copy(lit);
  rapidjson::StringStream is(copy.c_str());
  Reader reader;
  return !reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag>(is, accept)
              .IsError();
}

// Opens the object or array at p_, up to where its first value starts;
// `empty` when it closes at once.
template <class Out>
bool Scanner<Out>::open(bool object, bool& empty) {
  // Too deep: the reference read words the refusal. An empty container is
  // never kept in objects_ but stands one level down all the same.
  if (objects_.size() >= maxDepth_) return false;
  p_++;
  if (!emit(Token{{}, object ? TokenKind::BeginObject : TokenKind::BeginArray})) return false;
  skipSpace();
  empty = *p_ == (object ? '}' : ']');
  if (empty) {
    p_++;
    return emit(Token{{}, object ? TokenKind::EndObject : TokenKind::EndArray});
  }
  objects_.push_back(object ? 1 : 0);
  return !object || member();
}

template <class Out>
typename Scanner<Out>::Outcome Scanner<Out>::run() {
  skipSpace();
  for (;;) {
    // A value starts here.
    switch (*p_) {
      case '{':
      case '[': {
        bool empty = false;
        if (!open(*p_ == '{', empty)) return stop();
        if (empty) break;
        continue;
      }
      case '"':
        if (!text<TokenKind::String>()) return stop();
        break;
      case 't':
        if (!literal("true")) return stop();
        if (!emit(Token{{}, TokenKind::Bool, true})) return stop();
        break;
      case 'f':
        if (!literal("false")) return stop();
        if (!emit(Token{{}, TokenKind::Bool, false})) return stop();
        break;
      case 'n':
        if (!literal("null")) return stop();
        if (!emit(Token{{}, TokenKind::Null})) return stop();
        break;
      default:
        if (!number()) return stop();
        break;
    }
    // A value ended: close what it ends, up to the next value.
    for (;;) {
      if (objects_.empty()) return flush() ? Outcome::Read : stop();
      skipSpace();
      bool object = objects_.back() != 0;
      if (*p_ == ',') {
        p_++;
        skipSpace();
        if (object && !member()) return stop();
        break;
      }
      if (*p_ != (object ? '}' : ']')) return stop();
      p_++;
      objects_.pop_back();
      if (!emit(Token{{}, object ? TokenKind::EndObject : TokenKind::EndArray})) return stop();
    }
  }
}

// A member's name and its colon, up to where its value starts.
template <class Out>
bool Scanner<Out>::member() {
  if (*p_ != '"' || !text<TokenKind::Key>()) return false;
  skipSpace();
  if (*p_ != ':') return false;
  p_++;
  skipSpace();
  return true;
}

// The text whose opening quote is at p_.
template <class Out>
template <TokenKind kKind>
bool Scanner<Out>::text() {
  const char* begin = ++p_;
  p_ = writableRunEnd(p_);
  bool plain = *p_ == '"';
  if (!plain) p_ = plainRunEnd(p_);
  if (*p_ == '\\') return escapedText(begin, kKind);
  if (*p_ != '"') return false;  // a control character, or the end
  std::string_view t(begin, static_cast<size_t>(p_ - begin));
  p_++;
  return emit(Token{t, kKind, false, plain});
}

// The rest of a text from its first escape at p_, decoded apart from the
// input so that the input stays as written for a reference read.
template <class Out>
bool Scanner<Out>::escapedText(const char* begin, TokenKind kind) {
  decoded_.clear();
  for (;;) {
    decoded_.append(begin, static_cast<size_t>(p_ - begin));
    if (*p_ == '"') break;
    if (*p_ != '\\' || !escape(decoded_)) return false;
    begin = p_;
    p_ = plainRunEnd(p_);
  }
  p_++;
  return emit(Token{store_.keep(decoded_), kind});
}

// The escape at p_, decoded onto `out`.
template <class Out>
bool Scanner<Out>::escape(std::string& out) {
  char c = p_[1];
  char plain = 0;
  switch (c) {
    case '"': case '\\': case '/': plain = c; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    default: break;
  }
  if (plain != 0) {
    out.push_back(plain);
    p_ += 2;
    return true;
  }
  if (c != 'u') return false;
  int unit = json::hexUnit(p_ + 2);
  if (unit < 0) return false;
  p_ += 6;
  unsigned cp = static_cast<unsigned>(unit);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int low = p_[0] == '\\' && p_[1] == 'u' ? json::hexUnit(p_ + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<unsigned>(low - 0xDC00);
    p_ += 6;
  }
  appendRune(out, cp);
  return true;
}

// The number at p_, as its literal.
template <class Out>
bool Scanner<Out>::number() {
  const char* begin = p_;
  if (*p_ == '-') p_++;
  if (*p_ == '0') {
    p_++;
  } else if (isDigit(*p_)) {
    while (isDigit(*p_)) p_++;
  } else {
    return false;
  }
  bool exponent = false;
  if (*p_ == '.') {
    p_++;
    if (!isDigit(*p_)) return false;
    while (isDigit(*p_)) p_++;
  }
  if (*p_ == 'e' || *p_ == 'E') {
    exponent = true;
    p_++;
    if (*p_ == '+' || *p_ == '-') p_++;
    if (!isDigit(*p_)) return false;
    while (isDigit(*p_)) p_++;
  }
  std::string_view lit(begin, static_cast<size_t>(p_ - begin));
  // Only an exponent or hundreds of digits can get beyond a double; both
  // readers' limits apply, the reference read words the refusal.
  if ((exponent || lit.size() >= 300) && (!json::finiteLiteral(lit) || !rapidTakesNumber(lit))) return false;
  return emit(Token{lit, TokenKind::Number});
}

}  // namespace

TokenReader::TokenReader(std::string_view json, size_t maxDepth)
    : store_(std::make_shared<Storage>()), size_(json.size()), maxDepth_(maxDepth) {
  store_->text.reset(new char[json.size() + 1 + kPadding]);
  buf_ = store_->text.get();
  if (!json.empty()) std::memcpy(buf_, json.data(), json.size());
  std::memset(buf_ + json.size(), 0, 1 + kPadding);
  // RapidJSON refuses a surrogate escape that is not half of a pair; the
  // kernel reads one as U+FFFD.
  json::replaceLoneSurrogateEscapes(std::span<char>(buf_, size_));
}

std::shared_ptr<const char[]> TokenReader::storage() const {
  return std::shared_ptr<const char[]>(store_, store_->text.get());
}

template <class Out, class Sink>
Status TokenReader::scan(Sink& sink) {
  Out out(sink);
  Scanner<Out> scanner(*store_, buf_, pos_, maxDepth_, out);
  switch (scanner.run()) {
    case Scanner<Out>::Outcome::Read:
      pos_ = static_cast<size_t>(scanner.at() - buf_);
      return Status();
    case Scanner<Out>::Outcome::Refused:
      return Error{std::move(scanner.failure)};
    case Scanner<Out>::Outcome::GaveUp:
      break;
  }
  // The input as written is still there: the scanner decodes texts apart.
  // RapidJSON decodes them in place, but each within its own bytes, which
  // hold no token the scanner handed out: those point at texts without
  // escapes, written back unchanged, or into the decoded ones.
  return readReference(sink, out.delivered());
}

Status TokenReader::readValue(TokenSink& sink) { return scan<Batches>(sink); }

Status TokenReader::readValue(TreeBuilder& builder) { return scan<Direct>(builder); }

Status TokenReader::readValueReference(TokenSink& sink) { return readReference(sink, 0); }

Status TokenReader::readReference(TokenSink& sink, size_t skip) {
  size_t start = pos_;
  rapidjson::InsituStringStream is(buf_ + start);
  Adapter adapter(sink, buf_, skip, maxDepth_);
  Reader reader;
  rapidjson::ParseResult pr = reader.Parse<kParseFlags>(is, adapter);
  if (pr.Code() == rapidjson::kParseErrorTermination) return Error{std::move(adapter.failure)};
  // The tokens before the place of a syntax error may hold a failure of the
  // sink's, which comes first.
  if (!adapter.flush()) return Error{std::move(adapter.failure)};
  if (!pr.IsError()) {
    pos_ = start + is.Tell();
    return Status();
  }
  size_t offset = start + pr.Offset();
  if (offset >= size_) return Error{std::string(kEOF)};
  if (delimiterInsteadOfValue(pr.Code(), buf_, start, offset)) {
    return Error{std::string(kUnexpectedDelimiter)};
  }
  return Error{atOffset(rapidText(pr.Code()), offset)};
}

bool TokenReader::atEnd() const {
  for (size_t i = pos_; i < size_; i++) {
    if (!isJsonSpace(buf_[i])) return false;
  }
  return true;
}

}  // namespace ql::config
