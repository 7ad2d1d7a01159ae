// Drives the JSON encoder and reader for an outside checker: each input line
// is "s HEX" (a text's bytes), "n HEX" (a double's 8 bytes, big-endian) or
// "t HEX" (a JSON text); each output line is the encoded string or number,
// or the text read into the configuration tree and written compact with
// numbers as read ("refused" when the reader refuses it or anything but
// white space follows its value).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/json_write.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    if (line.size() < 2 || line[1] != ' ' || !unhex(std::string_view(line).substr(2), bytes)) {
      std::cerr << "bad line: " << line << "\n";
      return 2;
    }
    std::string out;
    if (line[0] == 's') {
      ql::json::appendString(out, bytes);
    } else if (line[0] == 'n' && bytes.size() == 8) {
      uint64_t bits = 0;
      for (char c : bytes) bits = bits << 8 | static_cast<uint8_t>(c);
      // memcpy, not std::bit_cast: the oldest libc++ the Mac build supports
      // (the macOS 12.0 SDK's) has no bit_cast.
      double d;
      std::memcpy(&d, &bits, sizeof d);
      out = ql::json::formatNumber(d);
    } else if (line[0] == 't') {
      ql::config::TokenReader reader(bytes, SIZE_MAX);
      ql::config::TreeBuilder builder(reader.storage());
      if (reader.readValue(builder).ok() && reader.atEnd()) {
        out = ql::config::encodeTree(builder.take().root, ql::config::EncodeStyle{true, true, false});
      } else {
        out = "refused";
      }
    } else {
      std::cerr << "bad line: " << line << "\n";
      return 2;
    }
    std::cout << out << "\n";
  }
  return 0;
}
