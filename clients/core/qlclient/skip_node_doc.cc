#include "clients/core/qlclient/skip_node_doc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/json.h"
#include "common/unicode.h"

namespace ql::qlclient {

namespace {

// What a byte means inside a string.
enum byteClass : uint8_t {
  kPlainByte,  // copied unchanged by the encoder
  kQuote,
  kBackslash,
  kControl,    // raw control characters are refused by json::parse
  kRewritten,  // "<", ">", "&" and every non-ASCII byte: see keptByEncoder
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      t[b] = kControl;
    } else if (b >= 0x80 || b == '<' || b == '>' || b == '&') {
      t[b] = kRewritten;
    } else if (b == '"') {
      t[b] = kQuote;
    } else if (b == '\\') {
      t[b] = kBackslash;
    } else {
      t[b] = kPlainByte;
    }
  }
  return t;
}();

uint8_t classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of the four hex digits at s[0..4), or -1.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(s[static_cast<size_t>(i)]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The position of the first non-zero byte of `w` as loaded from memory.
int firstNonZeroByte(uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(w) / 8;
  } else {
    return std::countl_zero(w) / 8;
  }
}

}  // namespace

// Reads values into the table without recursion: `open_` holds the
// containers not yet closed.
class configDoc::parser {
 public:
  parser(configDoc& doc, std::string_view t) : doc_(doc), t_(t) {}

  bool run() {
    skipSpace();
    if (at() != '{') return false;
    openContainer(kind::Object);
    if (closeIfEmpty()) return true;
    while (true) {
      step r = element();
      if (r == step::failed) return false;
      if (r == step::opened) continue;  // its first element comes next
      r = afterElement();
      if (r == step::failed) return false;
      if (r == step::finished) return true;
    }
  }

 private:
  enum class step { failed, done, opened, comma, finished };

  char at() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  // Indented texts are a third blanks, in runs after each line feed; eight
  // bytes at a time keeps the loop short and its exit predictable.
  void skipSpace() {
    constexpr uint64_t kBlanks = 0x2020202020202020u;
    while (true) {
      while (p_ + 8 <= t_.size()) {
        uint64_t w;
        std::memcpy(&w, t_.data() + p_, 8);
        w ^= kBlanks;
        if (w != 0) {
          p_ += static_cast<size_t>(firstNonZeroByte(w));
          break;
        }
        p_ += 8;
      }
      char c = at();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++p_;
    }
  }
  index push(kind k, bool plain, bool escaped, size_t begin, size_t end) {
    auto i = static_cast<index>(doc_.values_.size());
    doc_.values_.push_back(
        value{k, plain, escaped, static_cast<uint32_t>(begin), static_cast<uint32_t>(end), i + 1});
    return i;
  }
  void openContainer(kind k) {
    open_.push_back(push(k, false, false, p_, p_));
    ++p_;
    skipSpace();
  }
  void close() {
    doc_.values_[open_.back()].next = static_cast<index>(doc_.values_.size());
    open_.pop_back();
    ++p_;
  }
  // At the start of a container's contents: closes it at once when empty.
  bool closeIfEmpty() {
    char closing = doc_.values_[open_.back()].k == kind::Object ? '}' : ']';
    if (at() != closing) return false;
    close();
    return true;
  }

  // One array item, or one object member (key, colon, value). A container
  // value is left open unless it is empty.
  step element() {
    skipSpace();
    if (doc_.values_[open_.back()].k == kind::Object) {
      if (at() != '"' || !string()) return step::failed;
      skipSpace();
      if (at() != ':') return step::failed;
      ++p_;
      skipSpace();
    }
    bool ok;
    switch (at()) {
      case '{':
      case '[':
        openContainer(at() == '{' ? kind::Object : kind::Array);
        return closeIfEmpty() ? step::done : step::opened;
      case '"': ok = string(); break;
      case 't': ok = literal("true", kind::Bool); break;
      case 'f': ok = literal("false", kind::Bool); break;
      case 'n': ok = literal("null", kind::Null); break;
      default: ok = number();
    }
    return ok ? step::done : step::failed;
  }

  // After an element: a comma, with another element to follow, or the end
  // of one or more containers (finished when the root closes).
  step afterElement() {
    while (!open_.empty()) {
      skipSpace();
      char closing = doc_.values_[open_.back()].k == kind::Object ? '}' : ']';
      if (at() == ',') {
        ++p_;
        return step::comma;
      }
      if (at() != closing) return step::failed;
      close();
    }
    return step::finished;
  }

  bool literal(std::string_view word, kind k) {
    if (t_.substr(p_, word.size()) != word) return false;
    push(k, false, false, p_, p_ + word.size());
    p_ += word.size();
    return true;
  }

  bool digits() {
    size_t start = p_;
    while (isDigit(at())) ++p_;
    return p_ > start;
  }

  bool number() {
    size_t start = p_;
    if (at() == '-') ++p_;
    if (at() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (at() == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (at() == 'e' || at() == 'E') {
      ++p_;
      if (at() == '+' || at() == '-') ++p_;
      size_t exp = p_;
      // json::parse refuses numbers beyond a double's range; short
      // exponents and mantissas stay well inside it.
      if (!digits() || p_ - exp > 2) return false;
    }
    if (p_ - start > 64) return false;
    push(kind::Number, false, false, start, p_);
    return true;
  }

  bool string() {
    size_t start = ++p_;
    bool plain = true;
    bool escaped = false;
    while (true) {
      while (p_ < t_.size() && classOf(t_[p_]) == kPlainByte) ++p_;
      if (p_ >= t_.size()) return false;
      switch (classOf(t_[p_])) {
        case kQuote:
          push(kind::String, plain, escaped, start, p_);
          ++p_;
          return true;
        case kBackslash:
          if (!escape()) return false;
          plain = false;
          escaped = true;
          break;
        case kRewritten:
          if (!keptByEncoder()) plain = false;
          break;
        default: return false;
      }
    }
  }

  // Steps over the byte at p_, which json::appendString may rewrite: it
  // keeps valid UTF-8 other than U+2028, U+2029 and U+FFFD, and nothing else.
  bool keptByEncoder() {
    if (static_cast<unsigned char>(t_[p_]) < 0x80) {
      ++p_;
      return false;  // "<", ">" or "&"
    }
    size_t width;
    char32_t r = decodeRune(t_, p_, &width);
    p_ += width;
    return r != kReplacementChar && r != 0x2028 && r != 0x2029;
  }

  // A backslash escape; surrogates are declined, since json::parse reads a
  // lone one as U+FFFD, which the tree path writes in a form of its own.
  bool escape() {
    ++p_;
    switch (at()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; return true;
      case 'u': {
        int cp = hex4(t_.substr(p_ + 1));
        if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p_ += 5;
        return true;
      }
      default: return false;
    }
  }

  configDoc& doc_;
  std::string_view t_;
  size_t p_ = 0;
  std::vector<index> open_;
};

std::optional<configDoc> configDoc::parse(std::string_view text) {
  if (text.size() >= UINT32_MAX) return std::nullopt;
  configDoc doc(text);
  doc.values_.reserve(text.size() / 8 + 16);
  parser p(doc, text);
  if (!p.run()) return std::nullopt;
  return doc;
}

std::string_view configDoc::text(index s) const {
  if (!values_[s].escaped) return raw(s);
  auto [it, fresh] = decoded_.try_emplace(s);
  if (!fresh) return it->second;
  std::string_view r = raw(s);
  std::string& out = it->second;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != '\\') {
      out.push_back(r[i]);
      continue;
    }
    char e = r[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        appendRune(out, static_cast<char32_t>(hex4(r.substr(i + 1))));
        i += 4;
        break;
      default: out.push_back(e);  // quote, backslash, slash
    }
  }
  return out;
}

configDoc::index configDoc::find(index object, std::string_view key) const {
  if (!isObject(object)) return kNone;
  for (index k = firstChild(object); k < endOfChildren(object); k = nextMember(k)) {
    std::string_view name = text(k);
    // Most names differ in length or first byte; skip the call to memcmp.
    if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key)
      return k + 1;
  }
  return kNone;
}

std::string_view configDoc::stringField(index object, std::string_view key) const {
  index v = find(object, key);
  return isString(v) ? text(v) : std::string_view();
}

// Writes the encoding with an explicit stack of open containers. The sorted
// member keys of all open objects share one vector, used as a stack.
class configDoc::encoder {
 public:
  encoder(const configDoc& doc, std::string& out, const std::vector<bool>& leaveOut, bool asString)
      : doc_(doc), out_(out), leaveOut_(leaveOut), asString_(asString) {}

  void run() {
    begin(doc_.root());
    while (!stack_.empty()) {
      frame& f = stack_.back();
      index child = nextChild(f);
      if (child == kNone) {
        out_.push_back(doc_.kindOf(f.container) == kind::Object ? '}' : ']');
        keys_.resize(f.keysFrom);
        stack_.pop_back();
        continue;
      }
      if (f.written++) out_.push_back(',');
      if (doc_.kindOf(f.container) == kind::Object) {
        putString(child);
        out_.push_back(':');
        child += 1;
      }
      begin(child);  // may move `f`
    }
  }

 private:
  struct frame {
    index container;
    index cursor;     // arrays: the next item
    size_t keysFrom;  // objects: their sorted keys are keys_[keysFrom, keysEnd)
    size_t keysNext;
    size_t keysEnd;
    size_t written = 0;
  };

  bool left(index v) const { return v < leaveOut_.size() && leaveOut_[v]; }

  // The next child to write (objects: its key), or kNone.
  index nextChild(frame& f) {
    if (doc_.kindOf(f.container) == kind::Array) {
      while (f.cursor < doc_.endOfChildren(f.container) && left(f.cursor)) {
        f.cursor = doc_.nextSibling(f.cursor);
      }
      if (f.cursor >= doc_.endOfChildren(f.container)) return kNone;
      index item = f.cursor;
      f.cursor = doc_.nextSibling(item);
      return item;
    }
    return f.keysNext < f.keysEnd ? keys_[f.keysNext++] : kNone;
  }

  void begin(index v) {
    switch (doc_.kindOf(v)) {
      case kind::String: putString(v); return;
      case kind::Null: out_ += "null"; return;
      case kind::Bool:
      case kind::Number: out_ += doc_.raw(v); return;
      case kind::Array:
        out_.push_back('[');
        stack_.push_back(frame{v, doc_.firstChild(v), keys_.size(), keys_.size(), keys_.size()});
        return;
      case kind::Object: {
        out_.push_back('{');
        size_t from = keys_.size();
        for (index k = doc_.firstChild(v); k < doc_.endOfChildren(v); k = doc_.nextMember(k)) {
          if (!left(k + 1)) keys_.push_back(k);
        }
        sortKeys(from);
        stack_.push_back(frame{v, 0, from, from, keys_.size()});
        return;
      }
    }
  }

  // Sorts keys_[from, end) by name, equal names keeping their order as
  // json::encode's stable sort does. Objects are mostly small and often
  // already sorted, where insertion needs no buffer and few comparisons.
  void sortKeys(size_t from) {
    auto less = [this](index a, index b) { return json::nameBefore(doc_.text(a), doc_.text(b)); };
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(from);
    if (keys_.end() - first > 32) {
      std::stable_sort(first, keys_.end(), less);
      return;
    }
    for (auto i = first; i != keys_.end(); ++i) {
      index k = *i;
      auto j = i;
      for (; j != first && less(k, *(j - 1)); --j) *j = *(j - 1);
      *j = k;
    }
  }

  void putString(index s) {
    if (doc_.values_[s].plain) {
      // No quote, backslash or rewritten byte inside.
      out_ += asString_ ? "\\\"" : "\"";
      out_ += doc_.raw(s);
      out_ += asString_ ? "\\\"" : "\"";
      return;
    }
    if (!asString_) {
      json::appendString(out_, doc_.text(s));
      return;
    }
    scratch_.clear();
    json::appendString(scratch_, doc_.text(s));
    for (char c : scratch_) {
      if (c == '"' || c == '\\') out_.push_back('\\');
      out_.push_back(c);
    }
  }

  const configDoc& doc_;
  std::string& out_;
  const std::vector<bool>& leaveOut_;
  bool asString_;
  std::vector<frame> stack_;
  std::vector<index> keys_;
  std::string scratch_;
};

void configDoc::encode(std::string& out, const std::vector<bool>& leaveOut, bool asString) const {
  encoder(*this, out, leaveOut, asString).run();
}

}  // namespace ql::qlclient
