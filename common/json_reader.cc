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

#include <cctype>
#include <cstring>

#include "common/json.h"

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
  Adapter(TokenSink& sink, const char* base) : sink_(sink), base_(base) {}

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
  bool StartObject() { return emit(Token{{}, TokenKind::BeginObject}); }
  bool EndObject(rapidjson::SizeType) { return emit(Token{{}, TokenKind::EndObject}); }
  bool StartArray() { return emit(Token{{}, TokenKind::BeginArray}); }
  bool EndArray(rapidjson::SizeType) { return emit(Token{{}, TokenKind::EndArray}); }

  // Hands the pending tokens to the sink; false when it refused them.
  bool flush() {
    size_t n = pending_;
    pending_ = 0;
    return n == 0 || sink_.tokens(std::span<const Token>(batch_, n), failure);
  }

  std::string failure;

 private:
  static constexpr size_t kBatch = 256;

  bool emit(const Token& t) {
    batch_[pending_++] = t;
    return pending_ < kBatch || flush();
  }

  TokenSink& sink_;
  const char* base_;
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

}  // namespace

TokenReader::TokenReader(std::string_view json)
    : buf_(new char[json.size() + 1]), size_(json.size()) {
  if (!json.empty()) std::memcpy(buf_.get(), json.data(), json.size());
  buf_[json.size()] = '\0';
  // RapidJSON refuses a surrogate escape that is not half of a pair; the
  // kernel reads one as U+FFFD.
  json::replaceLoneSurrogateEscapes(std::span<char>(buf_.get(), size_));
}

Status TokenReader::readValue(TokenSink& sink) {
  size_t start = pos_;
  rapidjson::InsituStringStream is(buf_.get() + start);
  Adapter adapter(sink, buf_.get());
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
  if (delimiterInsteadOfValue(pr.Code(), buf_.get(), start, offset)) {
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
