// What every JSON reader of ours judges and words alike: the escapes that
// stand for no character, the numbers beyond a double, and the messages for
// a text that is not JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ql::json {

// The reader's message for a failure at the end of input.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// RapidJSON's message for its error `code` at `offset` of `text`, in the
// form every reader of ours reports ("missing a colon after a name of object
// member at offset 7"; kUnexpectedEnd when the input ended early).
std::string readerMessage(unsigned code, size_t offset, std::string_view text);

// The failure for text after a complete value that ends at `pos` (JSON
// blanks are allowed), or empty when there is none.
std::string trailingMessage(std::string_view text, size_t pos);

// A "\uD800".."\uDFFF" escape that is not half of a surrogate pair stands
// for no character; readers of the field (and the JVM strings the
// application sends) take it as U+FFFD. These find and rewrite such escapes
// as "\ufffd" in place, keeping the text's length. Every reader of ours
// goes through them.
bool hasLoneSurrogateEscape(std::string_view text);
void replaceLoneSurrogateEscapes(std::span<char> text);

// The code unit written by the four hex digits at `p` (those of a "\uXXXX"
// escape), or -1 when one of them is not a hex digit. Reads no further than
// the first byte that is not one, so a terminator bounds it.
int hexUnit(const char* p);

// `text` with a leading UTF-8 byte-order mark written over with blanks in
// `copy`, so that a reader passes over the mark and its offsets stay those
// of the text as given; `text` itself when it has none.
std::string_view blankByteOrderMark(std::string_view text, std::string& copy);

// False for a number literal beyond the range of a double. RapidJSON lets
// some through (10e308), so every reader of ours refuses them with this.
bool finiteLiteral(std::string_view literal);

// The number calls of a RapidJSON handler, which no reader of ours gets:
// each reads numbers as their literals (kParseNumbersAsStringsFlag), so
// that no digit is lost before the reader decides what a number is. A
// handler derives from this and takes RawNumber alone.
struct LiteralNumbersOnly {
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
};

}  // namespace ql::json
