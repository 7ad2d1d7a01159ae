/*
 * Turns JSON text into a tree of Value nodes and writes such a tree back as text, keeping open
 * containers on a heap stack instead of recursing. parse() first rewrites lone surrogate escapes
 * in a copy, then lets RapidJSON drive TreeBuilder, whose callbacks attach each value to the
 * innermost open container. Numbers travel as their literal text and become doubles on request, or
 * when encode() is told to normalise them. encode() walks the tree with its own frames and relies
 * on appendString(), nameBefore() and formatNumber() for escaping, member order and number form.
 */
#include "common/json.h"

#include <double-conversion/double-to-string.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/unicode.h"

namespace ql::json {

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}
Value Value::number(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(literal);
  return v;
}
Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}
Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value::~Value() {
  // Trees may nest thousands of levels; tear them down with a worklist
  // instead of recursive destructors so no thread stack is at risk.
  if (items_.empty() && members_.empty()) return;
  std::vector<Value> work;
  // Moves out children that have children of their own, so clear() destroys just leaves and
  // emptied shells, whose destructors take the early return above.
  auto drain = [&work](Value& v) {
    for (Value& c : v.items_) {
      if (!c.items_.empty() || !c.members_.empty()) work.push_back(std::move(c));
    }
    for (Member& m : v.members_) {
      if (!m.value.items_.empty() || !m.value.members_.empty()) work.push_back(std::move(m.value));
    }
    v.items_.clear();
    v.members_.clear();
  };
  drain(*this);
  while (!work.empty()) {
    // The node must leave the vector before drain() runs, because drain() pushes onto the same
    // vector and may reallocate it.
    Value v = std::move(work.back());
    work.pop_back();
    drain(v);
  }
}

// Without an exponent, fewer than 300 characters stay below 1e300, well under the double limit of
// about 1.8e308, so the conversion is skipped. Otherwise strtod decides: "1e999" becomes infinity
// and is refused, while "1e-999" underflows to a finite value and passes.
bool finiteLiteral(std::string_view literal) {
  // Only an exponent or hundreds of digits can get beyond a double.
  if (literal.size() < 300 && literal.find_first_of("eE") == std::string_view::npos) return true;
  std::string copy(literal);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// The type is not checked: a null, Boolean or container has empty text and yields 0.
double Value::asDouble() const { return std::strtod(text_.c_str(), nullptr); }

// A linear scan in stored order. The parser keeps duplicate names, so the first one wins here.
const Value* Value::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The view points into the member's own text, so it lasts no longer than that text stays
// unchanged. An absent member, a non-string and an empty string look alike to the caller.
std::string_view Value::stringField(std::string_view key) const {
  const Value* v = find(key);
  return (v && v->isString()) ? std::string_view(v->text_) : std::string_view();
}

// Meant for objects: on another type find() returns null, so the member is appended where find()
// and encode() do not look. Appending may reallocate the members and invalidate pointers obtained
// from find().
void Value::set(std::string_view key, Value v) {
  if (Value* cur = find(key)) {
    *cur = std::move(v);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(v)});
}

bool Value::erase(std::string_view key) {
  auto it = std::remove_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.key == key; });
  bool removed = it != members_.end();
  members_.erase(it, members_.end());
  return removed;
}

namespace {

// Builds the tree without recursion: `stack_` holds the open containers. A
// container's parent is never appended to while the container is open, so
// the pointers stay valid.
class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseOptions& o) : opts_(o) {}

  bool Null() { return add(Value()) != nullptr; }
  bool Bool(bool b) { return add(Value::boolean(b)) != nullptr; }
  // parse() asks for numbers as strings, so they arrive through RawNumber(); the typed callbacks
  // exist to complete the handler interface.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Returning false makes RapidJSON stop with a generic termination error; failure_ carries the
  // actual reason to parse().
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string lit(s, n);
    if (!finiteLiteral(lit)) {
      failure_ = "number " + lit + " is out of range";
      return false;
    }
    return add(Value::number(std::move(lit))) != nullptr;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add(Value::string(std::string(s, n))) != nullptr;
  }
  bool StartObject() { return open(Value::object()); }
  // The name waits in key_ until its value arrives. A container takes it when it is opened, so
  // names inside that container cannot overwrite it.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value root;
  std::string failure_;

 private:
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns its address inside the tree. open() needs that address, since the argument itself has
  // been moved from.
  Value* add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->isArray()) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    top->members().push_back(Member{std::move(key_), std::move(v)});
    key_.clear();
    return &top->members().back().value;
  }
  bool open(Value v) {
    // Checked before anything is added. With maxDepth 2, "[[[" opens two arrays, and the third
    // fails because 2 + 1 > 2.
    if (opts_.maxDepth && stack_.size() + 1 > opts_.maxDepth) {
      failure_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(add(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Held by reference, so the options must outlive the builder.
  const ParseOptions& opts_;
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

namespace {

// The code unit of a "\uXXXX" escape at `i`, or -1.
int escapedUnit(std::string_view s, size_t i) {
  // Needs i <= s.size(), since the subtraction is unsigned. Six is the length of a whole escape.
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return hexUnit(s.data() + i + 2);
}

// Calls `lone(i)` for the position of every surrogate escape that is not half
// of a pair. Backslashes pair up the same way inside every string, and one
// outside a string is a syntax error before anything rewritten here matters.
template <typename F>
void forEachLoneSurrogate(std::string_view s, F lone) {
  for (size_t i = 0; i + 1 < s.size(); i++) {
    // Escapes are rare in a configuration: jump to the next one.
    const void* next = std::memchr(s.data() + i, '\\', s.size() - 1 - i);
    if (next == nullptr) return;
    // The search leaves out the last byte, so a backslash found here has at least one byte after
    // it.
    i = static_cast<size_t>(static_cast<const char*>(next) - s.data());
    int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Together with the loop's own step this passes two bytes. An escaped backslash followed by
      // "ud800" is thus skipped as a pair and not mistaken for a surrogate escape.
      i++;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = i + 6 < s.size() ? escapedUnit(s, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Eleven plus the loop's step covers both six-byte escapes of the pair.
        i += 11;
        continue;
      }
    }
    lone(i);
    i += 5;
  }
}

}  // namespace

// Shifts in four bits per digit: "00e9" gives 14 * 16 + 9 = 233.
int hexUnit(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

bool hasLoneSurrogateEscape(std::string_view text) {
  bool found = false;
  forEachLoneSurrogate(text, [&](size_t) { found = true; });
  return found;
}

void replaceLoneSurrogateEscapes(std::span<char> text) {
  std::string_view s(text.data(), text.size());
  forEachLoneSurrogate(s, [&](size_t i) { std::memcpy(text.data() + i + 2, "fffd", 4); });
}

// An offset at or past the end counts as truncated input whatever the code. Otherwise the
// library's sentence loses its final period and initial capital so that the offset can follow.
std::string readerMessage(unsigned code, size_t offset, std::string_view text) {
  auto c = static_cast<rapidjson::ParseErrorCode>(code);
  if (c == rapidjson::kParseErrorDocumentEmpty || offset >= text.size()) {
    return std::string(kUnexpectedEnd);
  }
  std::string s = rapidjson::GetParseError_En(c);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s + " at offset " + std::to_string(offset);
}

std::string trailingMessage(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    pos++;
  }
  if (pos >= text.size()) return "";
  return "invalid character " + quote(text.substr(pos, 1)) + " after top-level value at offset " +
         std::to_string(pos);
}

Result<Value> parse(std::string_view text, const ParseOptions& options, ParseError* detail) {
  // The same length either way, so every offset reported stays true of the
  // caller's text.
  std::string mended;
  // The caller's text is read-only, so a copy is made, but only when something must change. It is
  // declared outside this block because `text` goes on to refer to it.
  if (hasLoneSurrogateEscape(text)) {
    mended.assign(text);
    replaceLoneSurrogateEscapes(mended);
    text = mended;
  }
  TreeBuilder builder(options);
  rapidjson::Reader reader;
  // The stream is bounded by the size, so the text needs no terminator.
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  // The iterative flag keeps nesting off the call stack. Stopping when done leaves whatever
  // follows the value to trailingMessage(), or unexamined when ignoreTrailing is set.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult pr = reader.Parse<kFlags>(is, builder);
  ParseError err;
  if (pr.IsError()) {
    err.offset = pr.Offset();
    err.atEnd = pr.Code() == rapidjson::kParseErrorDocumentEmpty || err.offset >= text.size();
    if (!builder.failure_.empty()) {
      err.message = builder.failure_;
      // The builder refused the input, so more text would not help, even if the refusal came at
      // the last byte.
      err.atEnd = false;
    } else {
      err.message = readerMessage(pr.Code(), err.offset, text);
    }
  } else if (!options.ignoreTrailing) {
    err.offset = is.Tell();
    err.message = trailingMessage(text, err.offset);
  }
  // An empty message means success; `detail` is left untouched in that case.
  if (!err.message.empty()) {
    if (detail) *detail = err;
    return Error{err.message};
  }
  return std::move(builder.root);
}

// ---- encoding ----

void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // s[start, i) is the pending run of bytes that can be copied unchanged; it is flushed just
  // before an escape is written.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      i++;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      i++;
      start = i;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    // U+FFFD itself is escaped like the invalid bytes it stands for, so that
    // text written here reads back and is written again byte for byte.
    if (r == kReplacementChar || r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      i += w;
      start = i;
      continue;
    }
    // A valid character stays in the pending run, so `start` does not move.
    i += w;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

bool nameBefore(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i] && static_cast<unsigned char>(a[i]) < 0x80) i++;
  // One text is an ASCII prefix of the other: the shorter goes first, and equal texts give false.
  if (i == n) return a.size() < b.size();
  auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
  if (x < 0x80 && y < 0x80) return x < y;
  // Everything before i is ASCII, so both texts are at a character boundary.
  size_t ia = i, ib = i;
  // Equal non-ASCII bytes also end the scan above, since what they decode to depends on the bytes
  // after them. Comparing decoded characters gives an invalid byte the rank of U+FFFD.
  while (ia < a.size() && ib < b.size()) {
    size_t wa, wb;
    char32_t ra = decodeRune(a, ia, &wa), rb = decodeRune(b, ib, &wb);
    if (ra != rb) return ra < rb;
    ia += wa;
    ib += wb;
  }
  // False when both end together, as a strict ordering requires; stable_sort then keeps such names
  // in stored order.
  return ia >= a.size() && ib < b.size();
}

std::string formatNumber(double d) {
  // JSON has no such numbers.
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits from double-conversion: std::to_chars for
  // doubles is missing from Apple's C++ library before macOS 13.3. The
  // plain form is laid out from the digits, because a fixed-format printer
  // gives the exact binary value of large integers rather than the shortest
  // digits.
  char buf[double_conversion::DoubleToStringConverter::kBase10MaximalLength + 1];
  bool negative = false;
  int length = 0;
  int point = 0;  // the value is 0.DIGITS times 10^point
  double_conversion::DoubleToStringConverter::DoubleToAscii(
      d, double_conversion::DoubleToStringConverter::SHORTEST, 0, buf, sizeof buf,
      &negative, &length, &point);
  std::string digits(buf, static_cast<size_t>(length));
  // Scientific form puts one digit before the point: 1.5e21 has digits "15" and point 22, so the
  // exponent is 21 and the result "1.5e+21".
  int exp10 = point - 1;
  double a = std::fabs(d);
  std::string out = negative ? "-" : "";
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
  }
  // The sign is already in `out`, so negative zero is written as "-0".
  if (a == 0) return out + "0";
  // For 0.00015 the digits are "15" and point is -3, giving "0." then "000" then "15".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // For 1200 the digits are "12" and point is 4, so two zeros are added.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // For 12.5 the digits are "125" and point is 2, which splits them into "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

// Literal keeps the spelling; Float64 normalises it, so "1.0" becomes "1" and "1E2" becomes "100".
void appendNumber(std::string& out, const Value& v, Numbers numbers) {
  if (numbers == Numbers::Literal) {
    out += v.text();
  } else {
    out += formatNumber(v.asDouble());
  }
}

void newline(std::string& out, int indent, size_t depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// One open container of the iterative encoder.
struct Frame {
  // Frames point into the caller's tree, which must stay unchanged while encode() runs.
  const Value* v;
  size_t next = 0;
  std::vector<const Member*> order;  // objects: members in output order
};

}  // namespace

std::string encode(const Value& root, const EncodeOptions& o) {
  std::string out;
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and returns true.
  auto begin = [&](const Value& v) {
    switch (v.type()) {
      case Type::Null: out += "null"; return false;
      case Type::Bool: out += v.asBool() ? "true" : "false"; return false;
      case Type::Number: appendNumber(out, v, o.numbers); return false;
      case Type::String: appendString(out, v.text()); return false;
      case Type::Array:
        if (v.items().empty()) {
          out += "[]";
          return false;
        }
        out.push_back('[');
        stack.push_back(Frame{&v, 0, {}});
        return true;
      case Type::Object: {
        if (v.members().empty()) {
          out += "{}";
          return false;
        }
        out.push_back('{');
        Frame f{&v, 0, {}};
        f.order.reserve(v.members().size());
        // Filled even when sorting is off, because the loop below takes an object's members from
        // `order`.
        for (const Member& m : v.members()) f.order.push_back(&m);
        if (o.sortKeys) {
          std::stable_sort(f.order.begin(), f.order.end(),
                           [](const Member* a, const Member* b) { return nameBefore(a->key, b->key); });
        }
        stack.push_back(std::move(f));
        return true;
      }
    }
    return false;
  };
  // A scalar or empty container leaves the stack empty, so the loop does not run.
  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool isObj = f.v->isObject();
    size_t count = isObj ? f.order.size() : f.v->items().size();
    if (f.next == count) {
      // The closing bracket lines up with the line that opened it, one level less than its
      // children. With indent 2, {"a":[1]} puts 2 blanks before the name, 4 before the 1, 2 before
      // "]" and none before "}".
      if (o.indent) newline(out, o.indent, stack.size() - 1);
      out.push_back(isObj ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    if (o.indent) newline(out, o.indent, stack.size());
    const Value* child;
    if (isObj) {
      const Member* m = f.order[f.next];
      appendString(out, m->key);
      out += o.indent ? ": " : ":";
      child = &m->value;
    } else {
      child = &f.v->items()[f.next];
    }
    // Advanced before the child is begun, since opening a container pushes a frame and may move
    // this one.
    f.next++;
    begin(*child);  // may invalidate `f`
  }
  return out;
}

}  // namespace ql::json
