// The daemon's request reader, which copies runs of plain string bytes at
// once, against the same reader walking the line one character at a time
// (rapidjson's general path): over generated lines with escapes, invalid
// UTF-8, lone surrogates, control bytes, huge strings and cut-off or
// corrupted text, every request and every error message must be the same.
#include "clients/core/helper/service/request_reader.h"

#include <gtest/gtest.h>

#include <random>

namespace ql {
namespace {

using ByteWise = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

Result<Request> readByteWise(std::string_view line) {
  rapidjson::MemoryStream ms(line.data(), line.size());
  ByteWise is(ms);
  rapidjson::Reader reader;
  return request::read(reader, line, is);
}

// Everything a decoded request holds, or its error, as one comparable text.
std::string describe(const Result<Request>& r) {
  if (!r.ok()) return "error: " + r.message();
  std::string d = "cmd=" + r->cmd + "\nconfig=" + r->config + "\nname=" + r->name +
                  "\ndata=" + r->data + "\nlink=" + r->link + "\ndns=" + r->dns + "\nkeep=";
  for (std::string_view k : r->keep) d += std::to_string(k.size()) + ":" + std::string(k) + ",";
  return d;
}

// `decoder` has read other lines before: what it keeps between lines must
// not change how it reads the next.
void expectSame(RequestDecoder& decoder, std::string_view line) {
  std::string want = describe(readByteWise(line));
  // A huge line would drown the report; its length and start say enough.
  std::string shown = "line of " + std::to_string(line.size()) + " bytes: ";
  shown += line.substr(0, 200);
  ASSERT_EQ(describe(decodeRequest(line)), want) << shown;
  ASSERT_EQ(describe(decoder.decode(line)), want) << "after other lines, " << shown;
}

TEST(RequestReader, AgreesWithTheByteWiseReaderOnEdgeCases) {
  const std::string cases[] = {
      "",
      "null",
      R"({"cmd":"status"})",
      R"({"name":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"name":"\u0041\u00e9\u20ac\uD83D\uDE00"})",
      R"({"name":"\uD800"})",             // lone high surrogate
      R"({"name":"\uD800\u0041"})",       // high surrogate, then no low one
      R"({"name":"\uDC00"})",             // lone low surrogate
      R"({"name":"\u12"})",
      R"({"name":"\x"})",
      std::string("{\"name\":\"a\x01b\"}"),
      std::string("{\"name\":\"a\tb\"}"),
      std::string("{\"name\":\"a\0b\"}", 14),
      "{\"name\":\"\xff\xfe\xc0\x80\xed\xa0\x80\"}",  // invalid UTF-8 passes as bytes
      "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
      R"({"name":"unterminated)",
      R"({"name":"ends in a backslash\)",
      R"({"name":"12345678"})",  // the closing quote right after a whole word
      R"({"name":"1234567"} )",
      R"({"name":"123456789abcdef\"0123456789abcdef"})",
      R"({"config":{"a":"x\"y","b":["\u00e9",1.5e3,null]},"cmd":"start"})",
      R"({"config":"te\"xt", "x":1})",
      R"({"keep":["a\n","b\"",null,"\uD83D\uDE00"]})",
      R"({"data":"aGVs\nbG8="})",
      R"({"na\u006de":"key with an escape"})",
      R"({"cmd":"a"} trailing)",
      R"({"cmd":1})",
      "\xef\xbb\xbf{\"cmd\":\"status\"}",  // a byte order mark, skipped
      "\xbf\xb6\xc2\xbc",                    // its last byte alone, skipped too
      "\xbb\xbfnull",
      "\xef\xef{}",
  };
  RequestDecoder decoder;
  for (const std::string& c : cases) expectSame(decoder, c);
}

// Pieces a string's content is built from: plain runs of many lengths (so
// that specials fall at every place within an eight-byte word), every kind
// of escape, valid and invalid ones, raw control bytes and invalid UTF-8.
std::string stringPiece(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00E9",
      "\\uD83D\\uDE00", "\\uD800", "\\uDBFF\\u0041", "\\uDC00", "\\uD800\\", "\\u12G4",
      "\\x", "\\", "\x01", "\x1f", "\t", "\xff", "\xc3\xa9", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
      "\x80", "\x7f", " ", "=",
  };
  if (rng() % 3 == 0) return kPieces[rng() % std::size(kPieces)];
  size_t len = rng() % 4 == 0 ? rng() % 200 : rng() % 17;
  std::string run(len, 'a');
  for (char& ch : run) ch = "abcXYZ019+/ ~#"[rng() % 14];
  return run;
}

std::string stringValue(std::mt19937& rng) {
  std::string s = "\"";
  for (int n = static_cast<int>(rng() % 6); n > 0; n--) s += stringPiece(rng);
  return s + "\"";
}

std::string anyValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0: return stringValue(rng);
    case 1: return std::to_string(static_cast<int>(rng() % 2000) - 1000) + (rng() % 2 ? ".25e2" : "");
    case 2: return "null";
    case 3: return rng() % 2 ? "true" : "false";
    case 4: {
      std::string a = "[";
      for (int n = static_cast<int>(rng() % 4); n > 0; n--) a += anyValue(rng, depth + 1) + (n > 1 ? "," : "");
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int n = static_cast<int>(rng() % 4); n > 0; n--) {
        o += stringValue(rng) + ":" + anyValue(rng, depth + 1) + (n > 1 ? "," : "");
      }
      return o + "}";
    }
  }
}

std::string memberValue(std::mt19937& rng, std::string_view key) {
  if (key == "data" && rng() % 2) {
    std::string b = "\"";
    for (int n = static_cast<int>(rng() % 8); n > 0; n--) b += "QUJD"[rng() % 4];
    if (rng() % 3 == 0) b += "\\n";
    return b + (rng() % 2 ? "\"" : "==\"");
  }
  if (key == "keep" && rng() % 2) {
    std::string a = "[";
    for (int n = static_cast<int>(rng() % 4); n > 0; n--) a += (rng() % 5 ? stringValue(rng) : "null") + (n > 1 ? "," : "");
    return a + "]";
  }
  return rng() % 2 ? stringValue(rng) : anyValue(rng, 1);
}

std::string requestLine(std::mt19937& rng) {
  static const char* const kKeys[] = {"cmd",  "config", "name",  "data",  "keep",
                                      "link", "dns",    "CMD",   "other", "na\\u006de"};
  std::string line = rng() % 8 ? "{" : " {\t";
  for (int n = static_cast<int>(rng() % 5); n > 0; n--) {
    const char* key = kKeys[rng() % std::size(kKeys)];
    line += std::string("\"") + key + "\"" + (rng() % 4 ? ":" : " : ") + memberValue(rng, key);
    if (n > 1) line += ",";
  }
  return line + "}";
}

// Cuts, flips or inserts a byte, so that errors are met in every place.
void corrupt(std::mt19937& rng, std::string& line) {
  if (line.empty()) return;
  size_t at = rng() % line.size();
  switch (rng() % 3) {
    case 0: line.resize(at); break;
    case 1: line[at] = "\"\\{}[],:\x00\xff"[rng() % 11]; break;
    default: line.insert(at, 1, "\"\\ \n\x02u"[rng() % 6]);
  }
}

TEST(RequestReader, AgreesWithTheByteWiseReaderOnGeneratedLines) {
  std::mt19937 rng(21);
  RequestDecoder decoder;
  for (int i = 0; i < 20000; i++) {
    std::string line = requestLine(rng);
    if (i % 2) corrupt(rng, line);
    expectSame(decoder, line);
    if (i % 1000 == 0) decoder.release();
    if (HasFatalFailure()) return;
  }
}

TEST(RequestReader, AgreesWithTheByteWiseReaderOnHugeStrings) {
  std::mt19937 rng(23);
  std::string big(5u << 20, 'x');
  for (char& c : big) c = static_cast<char>(0x20 + rng() % 0x5f);
  for (char& c : big) {
    if (c == '"' || c == '\\') c = 'q';
  }
  std::string escaped = big;
  for (size_t at = 0; at < escaped.size(); at += 1 + rng() % 200000) escaped.insert(at, "\\u00e9\\\"");
  std::string invalid = big;
  for (size_t at = 0; at < invalid.size(); at += 1 + rng() % 200000) invalid[at] = '\xff';
  const std::string lines[] = {
      R"({"cmd":"status","name":")" + big + "\"}",
      R"({"cmd":"status","name":")" + escaped + "\"}",
      R"({"cmd":"status","name":")" + invalid + "\"}",
      R"({"cmd":"status","name":")" + big,  // no closing quote
      R"({"cmd":"start","config":{"k":")" + big + R"(","n":[1,2,"\uD800"]}})",
      R"({"cmd":"start","config":{"k":")" + big + "\x01\"}}",
  };
  RequestDecoder decoder;
  for (const std::string& line : lines) {
    expectSame(decoder, line);
    expectSame(decoder, R"({"cmd":"status","name":"small"})");
  }
}

}  // namespace
}  // namespace ql
