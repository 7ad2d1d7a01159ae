// The token reader's own scanner against the RapidJSON-based reader it
// stands in for: on any input, the same tokens (texts looked at only after
// the read), the same refusal word for word, the same place where the read
// left off; also when the sink stops the read at some token. And the scan
// that builds a tree itself against the builder fed with the tokens: the
// same tree, the same outcome, also when the builder refuses an object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_tree.h"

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

// Refuses the `refuseAt`-th object it is asked about (counted from 1).
struct Refuser : ql::config::NameCheck {
  bool object(std::span<const ql::config::Member> members, const std::string_view*, std::string& failure) override {
    asked += std::to_string(members.size()) + ",";
    if (++calls != refuseAt) return true;
    failure = "refused";
    return false;
  }
  std::string asked;
  size_t calls = 0;
  size_t refuseAt = 0;
};

// The trees of the values of `text`, encoded, and the outcomes.
std::string buildAll(std::string_view text, bool direct, size_t refuseAt) {
  TokenReader reader(text);
  std::string out;
  for (int value = 0; value < 3; value++) {
    Refuser check;
    check.refuseAt = refuseAt;
    ql::config::TreeBuilder builder(reader.storage(), &check);
    ql::Status s = direct ? reader.readValue(builder) : reader.readValue(static_cast<ql::config::TokenSink&>(builder));
    out += "|" + check.asked + "|";
    if (!s.ok()) return out + s.message();
    out += ql::config::encodeTree(builder.take().root, text.size()) + (reader.atEnd() ? "|end" : "|ok");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the sink stops, if at all, and which object
  // the tree builder refuses.
  size_t stopAt = 0, refuseAt = 0;
  if (!text.empty()) {
    refuseAt = static_cast<unsigned char>(text[0]) / 4 % 4;
    stopAt = static_cast<unsigned char>(text[0]) % 4 == 0 ? static_cast<unsigned char>(text[0]) + 200u : 0;
    text.remove_prefix(1);
  }
  if (readAll(text, false, stopAt) != readAll(text, true, stopAt)) std::abort();
  if (buildAll(text, true, refuseAt) != buildAll(text, false, refuseAt)) std::abort();
  return 0;
}
