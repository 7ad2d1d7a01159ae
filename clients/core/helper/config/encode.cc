#include "clients/core/helper/config/encode.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/json.h"

namespace ql::config {
namespace {

// An integer literal of at most 15 digits is its own shortest form: every
// such integer is exact in a double, and any shorter digit string denotes
// another integer. JSON allows no leading zeros, so the literal is canonical.
bool plainInteger(std::string_view lit) {
  size_t i = !lit.empty() && lit[0] == '-';
  size_t digits = lit.size() - i;
  if (digits == 0 || digits > 15) return false;
  for (; i < lit.size(); i++) {
    if (lit[i] < '0' || lit[i] > '9') return false;
  }
  return true;
}

// Bytes that a text cannot carry as they are: control characters, the
// quote, the backslash, the HTML-sensitive "<", ">", "&", and every byte of
// a multi-byte sequence (to be checked for validity and for U+2028/U+2029).
struct EscapeTable {
  bool special[256] = {};
  constexpr EscapeTable() {
    for (int b = 0; b < 0x20; b++) special[b] = true;
    for (int b = 0x80; b < 0x100; b++) special[b] = true;
    special[static_cast<unsigned char>('"')] = special[static_cast<unsigned char>('\\')] = true;
    special[static_cast<unsigned char>('<')] = special[static_cast<unsigned char>('>')] = true;
    special[static_cast<unsigned char>('&')] = true;
  }
};
constexpr EscapeTable kEscape;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when some byte of `w` is `c`.
constexpr uint64_t hasByte(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// True when some byte of `w` is special (see EscapeTable). Setting one bit
// folds '"' into '&' and '<' into '>', which no other byte reaches.
constexpr bool anySpecial(uint64_t w) {
  uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // below 0x20
  return ((w & kHighs) | control | hasByte(w | (kOnes * 0x04), '&') | hasByte(w | (kOnes * 0x02), '>') |
          hasByte(w, '\\')) != 0;
}

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t utf8Length(const unsigned char* s, size_t i, size_t n) {
  unsigned char b = s[i];
  if (b >= 0xC2 && b <= 0xDF) return i + 1 < n && cont(s[i + 1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (i + 2 >= n || !cont(s[i + 1]) || !cont(s[i + 2])) return 0;
    if ((b == 0xE0 && s[i + 1] < 0xA0) || (b == 0xED && s[i + 1] > 0x9F)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (i + 3 >= n || !cont(s[i + 1]) || !cont(s[i + 2]) || !cont(s[i + 3])) return 0;
    if ((b == 0xF0 && s[i + 1] < 0x90) || (b == 0xF4 && s[i + 1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The output: written through a cursor into a scratch block that is
// flushed into a string reserved up front, so no byte is written twice and
// no memory is touched beyond what the text needs.
class Output {
 public:
  explicit Output(size_t hint) : scratch_(new char[kScratch]), cur_(scratch_.get()) { text_.reserve(hint); }

  // Room for `n` more bytes; returns where they go.
  char* room(size_t n) {
    if (static_cast<size_t>(end() - cur_) < n) {
      flush();
      if (n > kScratch) {
        big_.reset(new char[n]);
        cur_ = big_.get();
        bigEnd_ = cur_ + n;
      }
    }
    return cur_;
  }
  void advance(size_t n) { cur_ += n; }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    cur_ += s.size();
  }
  void put(char c) {
    *room(1) = c;
    cur_++;
  }
  std::string take() {
    flush();
    return std::move(text_);
  }

 private:
  static constexpr size_t kScratch = 64u << 10;

  char* begin() const { return big_ ? big_.get() : scratch_.get(); }
  char* end() const { return big_ ? bigEnd_ : scratch_.get() + kScratch; }
  void flush() {
    text_.append(begin(), static_cast<size_t>(cur_ - begin()));
    big_.reset();
    cur_ = scratch_.get();
  }

  std::string text_;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<char[]> big_;  // for one text longer than the scratch block
  char* bigEnd_ = nullptr;
  char* cur_;
};

// As json::appendString, on the hot path of multi-megabyte documents.
uint64_t load64(const unsigned char* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}

uint32_t load32(const unsigned char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// Copies the leading bytes of s[0, n) that need no escaping to `p` and
// returns how many: n for most texts. Whole words are checked and copied,
// the last one overlapping the one before, so that short texts take no
// byte loop.
size_t copyPlain(char* p, const unsigned char* s, size_t n) {
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w = load64(s + i);
      if (anySpecial(w)) return i;
      std::memcpy(p + i, &w, 8);
    }
    if (i == n) return n;
    uint64_t w = load64(s + n - 8);
    if (anySpecial(w)) return i;
    std::memcpy(p + n - 8, &w, 8);
    return n;
  }
  if (n >= 4) {
    uint32_t a = load32(s), b = load32(s + n - 4);
    if (anySpecial(a | uint64_t{b} << 32)) return 0;
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return n;
  }
  for (size_t i = 0; i < n; i++) {
    if (kEscape.special[s[i]]) return i;
    p[i] = static_cast<char>(s[i]);
  }
  return n;
}

void putString(Output& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  char* p = out.room(6 * n + 2);  // "\ufffd" is the longest form of a byte
  char* start = p;
  *p++ = '"';
  size_t plain = copyPlain(p, s, n);
  p += plain;
  for (size_t i = plain; i < n;) {
    // Eight plain bytes at a time; the room reserved above covers a whole
    // word even when the text ends inside it.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (!anySpecial(w)) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    unsigned char b = s[i];
    if (!kEscape.special[b]) {
      *p++ = static_cast<char>(b);
      i++;
      continue;
    }
    if (b >= 0x80) {
      size_t len = utf8Length(s, i, n);
      if (len == 0) {
        std::memcpy(p, "\\ufffd", 6);
        p += 6;
        i++;
      } else if (len == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 6;
        i += 3;
      } else {
        for (size_t k = 0; k < len; k++) *p++ = static_cast<char>(s[i + k]);
        i += len;
      }
      continue;
    }
    *p++ = '\\';
    switch (b) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        std::memcpy(p, "u00", 3);
        p[3] = kHex[b >> 4];
        p[4] = kHex[b & 15];
        p += 5;
    }
    i++;
  }
  *p++ = '"';
  out.advance(static_cast<size_t>(p - start));
}

void putNumber(Output& out, std::string_view lit) {
  if (plainInteger(lit)) {
    out.put(lit);
    return;
  }
  std::string copy(lit);
  out.put(json::formatNumber(std::strtod(copy.c_str(), nullptr)));
}

class Encoder {
 public:
  explicit Encoder(size_t sizeHint) : out_(2 * sizeHint + 64) {}

  std::string run(const Node& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.node->size) {
        newline(stack_.size() - 1);
        out_.put(f.node->isObject() ? '}' : ']');
        stack_.pop_back();
        continue;
      }
      if (f.next > 0) out_.put(',');
      newline(stack_.size());
      const Node* child;
      if (f.node->isObject()) {
        const Member& m = f.node->members[f.next];
        putString(out_, m.key());
        out_.put(": ");
        child = &m.value;
      } else {
        child = &f.node->items[f.next];
      }
      f.next++;
      open(*child);  // may grow stack_, so `f` is not used after this
    }
    return out_.take();
  }

 private:
  struct Frame {
    const Node* node;
    uint32_t next;
  };

  // Writes a scalar or an empty container, or opens a container.
  void open(const Node& n) {
    switch (n.kind) {
      case Kind::Null: out_.put("null"); return;
      case Kind::Bool: out_.put(n.boolean ? "true" : "false"); return;
      case Kind::Number: putNumber(out_, n.str()); return;
      case Kind::String: putString(out_, n.str()); return;
      case Kind::Array:
      case Kind::Object:
        if (n.size == 0) {
          out_.put(n.isObject() ? "{}" : "[]");
          return;
        }
        out_.put(n.isObject() ? '{' : '[');
        stack_.push_back(Frame{&n, 0});
        return;
    }
  }

  // Usual indentation is written in whole blocks of blanks (the room covers
  // the excess), which spares a call per line.
  void newline(size_t depth) {
    static constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    size_t width = 2 * depth;
    char* p = out_.room(1 + width + sizeof kBlanks);
    *p = '\n';
    if (width > 4 * sizeof kBlanks) {
      std::memset(p + 1, ' ', width);
    } else {
      for (size_t k = 0; k < width; k += sizeof kBlanks) std::memcpy(p + 1 + k, kBlanks, sizeof kBlanks);
    }
    out_.advance(1 + width);
  }

  Output out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string encodeTree(const Node& root, size_t sizeHint) { return Encoder(sizeHint).run(root); }

}  // namespace ql::config
