#include "common/json_encode.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/json_bytes.h"
#include "common/json_write.h"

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

using json::firstMarked;
using json::specialBytes;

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

// The output: written through a cursor straight into the string that is
// returned, reserved up front. The string is lengthened a block at a time
// just ahead of the cursor (resize fills the block, which the writing then
// finds in cache), so no byte is copied after it is written and little
// memory is touched beyond what the text needs.
class Output {
 public:
  explicit Output(size_t hint) {
    text_.reserve(hint);
    cur_ = end_ = text_.data();
  }

  // Room for `n` more bytes; returns where they go.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(size_t n) { cur_ += n; }
  // Bytes written so far.
  size_t written() const { return static_cast<size_t>(cur_ - text_.data()); }
  std::string take() {
    text_.resize(written());
    return std::move(text_);
  }

 private:
  static constexpr size_t kBlock = 64u << 10;

  void grow(size_t n) {
    size_t used = written();
    text_.resize(used + std::max(n, kBlock));
    cur_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  std::string text_;
  char* cur_;
  char* end_;
};

// As json::appendString, on the hot path of multi-megabyte documents.
using json::load32;
using json::load64;

#if defined(__SSE2__)
using json::specialBlock;

// copyPlain for n >= 16, sixteen bytes at a time.
size_t copyPlainBlocks(char* p, const unsigned char* s, size_t n) {
  size_t i = 0;
  auto copy = [&](size_t at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
  };
  for (; i + 16 <= n; i += 16) {
    copy(i);
    if (unsigned m = specialBlock(s + i)) return i + static_cast<size_t>(std::countr_zero(m));
  }
  if (i == n) return n;
  copy(n - 16);
  unsigned m = specialBlock(s + n - 16);
  return m ? n - 16 + static_cast<size_t>(std::countr_zero(m)) : n;
}
#endif

// Copies the leading bytes of s[0, n) that need no escaping to `p` and
// returns how many: n for most texts. Whole words are checked and copied,
// the last one overlapping the one before, so that short texts take no
// byte loop; bytes after the first special one may be written too, within
// the n bytes from `p`.
size_t copyPlain(char* p, const unsigned char* s, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) return copyPlainBlocks(p, s, n);
#endif
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w = load64(s + i);
      std::memcpy(p + i, &w, 8);
      if (uint64_t m = specialBytes(w)) return i + firstMarked(m);
    }
    if (i == n) return n;
    // The bytes before i are plain, so the lowest mark lies at or after i.
    uint64_t w = load64(s + n - 8);
    std::memcpy(p + n - 8, &w, 8);
    uint64_t m = specialBytes(w);
    return m ? n - 8 + firstMarked(m) : n;
  }
  if (n >= 4) {
    uint32_t a = load32(s), b = load32(s + n - 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    uint64_t m = specialBytes(a | uint64_t{b} << 32);
    if (m == 0) return n;
    size_t k = firstMarked(m);
    return k < 4 ? k : n - 8 + k;
  }
  for (size_t i = 0; i < n; i++) {
    if (kEscape.special[s[i]]) return i;
    p[i] = static_cast<char>(s[i]);
  }
  return n;
}

// Room that writeString may need: "\ufffd" is the longest form of a byte,
// one byte longer inside a string, as are the quotes.
size_t stringRoom(std::string_view text) { return 7 * text.size() + 4; }

// `kInString`, in the writers below: the text being written is itself the
// contents of a JSON string, so each quote and backslash written gets a
// backslash of its own.
template <bool kInString>
char* writeBackslash(char* p) {
  if constexpr (kInString) *p++ = '\\';
  *p++ = '\\';
  return p;
}

template <bool kInString>
char* writeQuote(char* p) {
  if constexpr (kInString) *p++ = '\\';
  *p++ = '"';
  return p;
}

// Writes the character at s[i], a byte from 0x80 up, at `p`: a valid
// UTF-8 sequence as it is (U+2028, U+2029 and U+FFFD escaped), an invalid
// byte as "\ufffd". Returns how many bytes it read.
template <bool kInString>
size_t writeMultiByte(char*& p, const unsigned char* s, size_t i, size_t n) {
  unsigned char b = s[i];
  size_t len = utf8Length(s, i, n);
  if (len == 0 || (len == 3 && b == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD)) {
    p = writeBackslash<kInString>(p);
    std::memcpy(p, "ufffd", 5);
    p += 5;
    return len == 0 ? 1 : 3;
  }
  if (len == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
    p = writeBackslash<kInString>(p);
    std::memcpy(p, s[i + 2] == 0xA8 ? "u2028" : "u2029", 5);
    p += 5;
    return 3;
  }
  if (len == 4) {
    std::memcpy(p, s + i, 4);
  } else {
    std::memcpy(p, s + i, 2);
    if (len == 3) p[2] = static_cast<char>(s[i + 2]);
  }
  p += len;
  return len;
}

// Writes the escape of the ASCII byte `b` at `p`; returns the end.
template <bool kInString>
char* writeEscape(char* p, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  p = writeBackslash<kInString>(p);
  switch (b) {
    case '"': p = writeQuote<kInString>(p); break;
    case '\\': p = writeBackslash<kInString>(p); break;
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
  return p;
}

// Copies the n bytes at `s` to `p`, whole blocks where it can (the last one
// overlapping the one before), so that short texts take no byte loop;
// returns the end.
[[gnu::always_inline]] inline char* copyBytes(char* p, const unsigned char* s, size_t n) {
  if (n > 64) {
    std::memcpy(p, s, n);
#if defined(__SSE2__)
  } else if (n >= 16) {
    auto copy = [&](size_t at) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
    };
    for (size_t i = 0; i + 16 < n; i += 16) copy(i);
    copy(n - 16);
#endif
  } else if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(p + i, s + i, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(s[i]);
  }
  return p + n;
}

// Writes `text` quoted and escaped at `p`; returns the end. Runs of plain
// bytes go a word at a time; the room reserved (stringRoom) covers a whole
// word written past a special byte.
template <bool kInString>
char* writeChecked(char* p, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  p = writeQuote<kInString>(p);
  for (size_t i = 0;;) {
    size_t plain = copyPlain(p, s + i, n - i);
    p += plain;
    i += plain;
    if (i == n) break;
    // Non-ASCII characters mostly come several in a row.
    while (i < n && s[i] >= 0x80) i += writeMultiByte<kInString>(p, s, i, n);
    if (i < n && kEscape.special[s[i]]) p = writeEscape<kInString>(p, s[i++]);
  }
  return writeQuote<kInString>(p);
}

// writeChecked, or for a text the reader found plain (`asIs`) a copy of it
// as it is, inlined where the encoder writes a name or a value: most texts
// are plain.
template <bool kInString>
[[gnu::always_inline]] inline char* writeString(char* p, std::string_view text, bool asIs = false) {
  if (!asIs) return writeChecked<kInString>(p, text);
  p = writeQuote<kInString>(p);
  p = copyBytes(p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return writeQuote<kInString>(p);
}

// Room that writeNumber may need beyond a literal it copies: the shortest
// form of any double has at most 24 bytes.
constexpr size_t kNumberRoom = 32;

char* writeNumber(char* p, std::string_view lit, bool literal) {
  if (literal || plainInteger(lit)) {
    std::memcpy(p, lit.data(), lit.size());
    return p + lit.size();
  }
  std::string copy(lit);
  std::string text = json::formatNumber(std::strtod(copy.c_str(), nullptr));
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Writes the tree line by line: each step reserves room for one line (its
// separator, indentation, name and scalar value) and writes it unchecked.
// `kMarks`: whether to note where marked nodes went; the plain encoding of
// the vetting pays nothing for it.
template <bool kMarks>
class Encoder {
 public:
  Encoder(size_t sizeHint, size_t depth, std::span<const Node* const> marked, std::vector<TextSpan>* spans,
          EncodeStyle style = {})
      : out_(2 * sizeHint + 64), base_(depth), marked_(marked), spans_(spans), style_(style) {
    if (spans_) spans_->assign(marked_.size(), TextSpan{});
  }

  std::string run(const Node& root) {
    char* p = out_.room(valueRoom(root));
    out_.advance(static_cast<size_t>(markedValue(p, p, root) - p));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      size_t depth = base_ + stack_.size();
      if (f.next == f.node->size) {
        bool object = f.node->isObject();
        bool marked = f.marked;
        const Node* node = f.node;
        stack_.pop_back();
        p = out_.room(indentRoom(depth - 1) + 1);
        char* end = indent(p, depth - 1, style_.compact);
        *end++ = object ? '}' : ']';
        out_.advance(static_cast<size_t>(end - p));
        if (marked) closeMarks(node, out_.written());
        continue;
      }
      const Member* m = f.node->isObject() ? &f.node->members[f.next] : nullptr;
      const Node& child = m ? m->value : f.node->items[f.next];
      bool first = f.next++ == 0;
      p = out_.room(1 + indentRoom(depth) + (m ? stringRoom(m->key()) + 2 : 0) + valueRoom(child));
      char* end = p;
      if (!first) *end++ = ',';
      end = indent(end, depth, style_.compact);
      if (m) {
        end = style_.insideString ? writeString<true>(end, m->key(), m->namePlain)
                                  : writeString<false>(end, m->key(), m->namePlain);
        *end++ = ':';
        if (!style_.compact) *end++ = ' ';
      }
      end = markedValue(p, end, child);  // may grow stack_, so `f` is not used after this
      out_.advance(static_cast<size_t>(end - p));
    }
    return out_.take();
  }

 private:
  struct Frame {
    const Node* node;
    uint32_t next;
    bool marked = false;  // whether some span ends with this container
  };

  // value() at `at` inside the room taken at `line`, noting where a marked
  // node starts and, for a scalar or an empty container, ends.
  char* markedValue(char* line, char* at, const Node& n) {
    if constexpr (!kMarks) return value(at, n);
    size_t before = stack_.size();
    size_t lineStart = out_.written();
    char* end = value(at, n);
    for (size_t i = 0; i < marked_.size(); i++) {
      if (marked_[i] != &n) continue;
      TextSpan& s = (*spans_)[i];
      s.begin = lineStart + static_cast<size_t>(at - line);
      s.depth = base_ + before;
      if (stack_.size() > before) {
        stack_.back().marked = true;
      } else {
        s.end = lineStart + static_cast<size_t>(end - line);
      }
    }
    return end;
  }

  void closeMarks(const Node* n, size_t end) {
    for (size_t i = 0; i < marked_.size(); i++) {
      if (marked_[i] == n) (*spans_)[i].end = end;
    }
  }

  static constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

  // A line break and indentation; usual widths are written in whole blocks
  // of blanks (the room covers the excess), which spares a call per line.
  static size_t indentRoom(size_t depth) { return 1 + 2 * depth + sizeof kBlanks; }
  static char* indent(char* p, size_t depth, bool compact) {
    if (compact) return p;
    size_t width = 2 * depth;
    *p++ = '\n';
    if (width > 4 * sizeof kBlanks) {
      std::memset(p, ' ', width);
    } else {
      for (size_t k = 0; k < width; k += sizeof kBlanks) std::memcpy(p + k, kBlanks, sizeof kBlanks);
    }
    return p + width;
  }

  static size_t valueRoom(const Node& n) {
    switch (n.kind) {
      case Kind::String: return stringRoom(n.str());
      case Kind::Number: return kNumberRoom + n.size;
      default: return 5;  // "false"
    }
  }

  // Writes a scalar or an empty container, or opens a container.
  char* value(char* p, const Node& n) {
    switch (n.kind) {
      case Kind::Null:
        std::memcpy(p, "null", 4);
        return p + 4;
      case Kind::Bool:
        std::memcpy(p, n.boolean ? "true" : "false", n.boolean ? 4 : 5);
        return p + (n.boolean ? 4 : 5);
      case Kind::Number: return writeNumber(p, n.str(), style_.literalNumbers);
      case Kind::String:
        return style_.insideString ? writeString<true>(p, n.str(), n.plain) : writeString<false>(p, n.str(), n.plain);
      case Kind::Array:
      case Kind::Object:
        *p++ = n.isObject() ? '{' : '[';
        if (n.size == 0) {
          *p++ = n.isObject() ? '}' : ']';
        } else {
          stack_.push_back(Frame{&n, 0});
        }
        return p;
    }
    return p;
  }

  Output out_;
  std::vector<Frame> stack_;
  size_t base_;  // the nesting depth of the root
  std::span<const Node* const> marked_;
  std::vector<TextSpan>* spans_;
  EncodeStyle style_;
};

}  // namespace

std::string encodeTree(const Node& root, size_t sizeHint) { return Encoder<false>(sizeHint, 0, {}, nullptr).run(root); }

std::string encodeTree(const Node& root, size_t sizeHint, std::span<const Node* const> marked,
                       std::vector<TextSpan>& spans) {
  return Encoder<true>(sizeHint, 0, marked, &spans).run(root);
}

std::string encodeTree(const Node& root, const EncodeStyle& style, size_t sizeHint) {
  return Encoder<false>(sizeHint, 0, {}, nullptr, style).run(root);
}

std::string encodeTreeAt(const Node& value, size_t depth) { return Encoder<false>(0, depth, {}, nullptr).run(value); }

}  // namespace ql::config
