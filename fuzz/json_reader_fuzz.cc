// The token reader's own scanner against the RapidJSON-based reader it
// stands in for: on any input, the same tokens (texts looked at only after
// the read), the same refusal word for word, the same place where the read
// left off; also when the sink stops the read at some token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace {

using ql::config::Token;
using ql::config::TokenReader;

struct Kept : ql::config::TokenSink {
  bool tokens(std::span<const Token> batch, std::string& failure) override {
    for (const Token& t : batch) {
      seen.push_back(t);
      if (seen.size() == stopAt) {
        failure = "stopped";
        return false;
      }
    }
    return true;
  }
  std::vector<Token> seen;
  size_t stopAt = 0;
};

// Every token and outcome of reading values from `text` until one fails.
std::string readAll(std::string_view text, bool reference, size_t stopAt) {
  TokenReader reader(text);
  std::vector<Kept> sinks;
  std::string out;
  for (int value = 0; value < 3; value++) {
    Kept& sink = sinks.emplace_back();
    sink.stopAt = stopAt;
    ql::Status s = reference ? reader.readValueReference(sink) : reader.readValue(sink);
    out += s.ok() ? (reader.atEnd() ? "|end" : "|ok") : "|" + s.message();
    if (!s.ok()) break;
  }
  for (const Kept& sink : sinks) {
    for (const Token& t : sink.seen) {
      out += "|" + std::to_string(static_cast<int>(t.kind)) + (t.boolean ? "+" : "-") + std::string(t.text);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the sink stops, if at all.
  size_t stopAt = 0;
  if (!text.empty()) {
    stopAt = static_cast<unsigned char>(text[0]) % 4 == 0 ? static_cast<unsigned char>(text[0]) + 200u : 0;
    text.remove_prefix(1);
  }
  if (readAll(text, false, stopAt) != readAll(text, true, stopAt)) std::abort();
  return 0;
}
