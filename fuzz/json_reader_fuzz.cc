// The token reader, on any input:
//  - a sink that stops the read at some token has seen a prefix of the
//    tokens of the whole read;
//  - the tree built as the tokens are read one by one is the tree the
//    builder builds from them in batches: the same tree, the same outcome,
//    the same place where the read left off, also when the builder refuses
//    an object;
//  - it accepts exactly what the general reader accepts (the first value,
//    nesting unlimited; a text that starts with a byte of a byte-order mark
//    aside), and reads into the same tree, where no name repeats; texts it
//    marks plain hold no byte a writer must look at;
//  - an accepted tree, written compact with numbers as read, reads back
//    into a tree that is written the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/testing/json_reading_checks.h"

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
std::vector<std::string> readAll(std::string_view text, size_t stopAt) {
  TokenReader reader(text);
  std::vector<Kept> sinks;
  for (int value = 0; value < 3; value++) {
    Kept& sink = sinks.emplace_back();
    sink.stopAt = stopAt;
    ql::Status s = reader.readValue(sink);
    if (!s.ok()) break;
  }
  std::vector<std::string> out;
  for (const Kept& sink : sinks) {
    for (const Token& t : sink.seen) {
      out.push_back(std::to_string(static_cast<int>(t.kind)) + (t.boolean ? "+" : "-") + std::string(t.text));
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

void checkAgainstGeneral(std::string_view text) {
  // The general reader skips the bytes of a byte-order mark at the start,
  // each on its own (as the request line's reader does); the tree's reader
  // takes them as the text (pruning skips a whole mark before it reads).
  auto first = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
  if (first == 0xEF || first == 0xBB || first == 0xBF) return;
  TokenReader reader(text, SIZE_MAX);
  ql::config::TreeBuilder builder(reader.storage());
  bool read = reader.readValue(builder).ok();
  ql::json::ParseOptions firstValue;
  firstValue.ignoreTrailing = true;
  ql::Result<ql::json::Value> general = ql::json::parse(text, firstValue);
  if (read != general.ok()) std::abort();
  if (!read) return;
  ql::config::Tree tree = builder.take();
  size_t marked = 0;
  if (!ql::testing::plainMarksHold(tree.root, marked)) std::abort();
  ql::config::EncodeStyle compact;
  compact.compact = true;
  compact.literalNumbers = true;
  std::string written = ql::config::encodeTree(tree.root, compact);
  if (!ql::testing::repeatsAName(*general) && written != ql::json::encode(*general)) std::abort();
  ql::Result<ql::config::Tree> again = ql::config::parseTree(written);
  if (!again.ok() || ql::config::encodeTree(again->root, compact) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the sink stops and which object the tree
  // builder refuses.
  size_t stopAt = 1, refuseAt = 0;
  if (!text.empty()) {
    refuseAt = static_cast<unsigned char>(text[0]) / 4 % 4;
    stopAt = static_cast<unsigned char>(text[0]) + 1u;
    text.remove_prefix(1);
  }
  std::vector<std::string> whole = readAll(text, 0), stopped = readAll(text, stopAt);
  if (stopped.size() > whole.size() || !std::equal(stopped.begin(), stopped.end(), whole.begin())) std::abort();
  if (buildAll(text, true, refuseAt) != buildAll(text, false, refuseAt)) std::abort();
  checkAgainstGeneral(text);
  return 0;
}
