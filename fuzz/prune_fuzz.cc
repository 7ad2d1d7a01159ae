// Failed-node pruning: a byte-order mark changes nothing, the library's text
// form carries exactly the typed result, the pruned text is compact JSON
// that reads back to itself and that the general encoder writes alike, and
// no dropped tag is left on a node. Input: the kernel's error line, a line
// feed, the configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/core/qlclient/skip_node.h"
#include "clients/core/qlclient/share_config.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/testing/json_value.h"

namespace {

using ql::qlclient::PrunedConfig;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A reader's message for a malformed text gives offsets in the caller's
// text, which the mark lengthens; any other outcome is the same.
bool sameOutcome(const ql::Result<PrunedConfig>& a, const ql::Result<PrunedConfig>& b) {
  if (a.ok() != b.ok()) return false;
  constexpr std::string_view kMalformed = "配置格式不对:";
  if (!a.ok()) {
    return a.message() == b.message() ||
           (a.message().starts_with(kMalformed) && b.message().starts_with(kMalformed));
  }
  return a->config == b->config && a->skipped == b->skipped;
}

// `s` as a reader of its JSON string sees it: each invalid UTF-8 byte is
// written as \ufffd.
std::string asWritten(std::string_view s) {
  std::string quoted;
  ql::json::appendString(quoted, s);
  ql::Result<ql::json::Value> v = ql::json::parse(quoted);
  if (!v.ok() || !v->isString()) std::abort();
  return v->text();
}

// The text form is {"config": "<typed config>", "skipped": [records]}.
bool textMatches(const ql::Result<std::string>& text, const ql::Result<PrunedConfig>& typed) {
  if (text.ok() != typed.ok()) return false;
  if (!typed.ok()) return text.message() == typed.message();
  ql::Result<ql::json::Value> v = ql::json::parse(*text);
  if (!v.ok() || !v->isObject()) return false;
  const ql::json::Value* config = v->find("config");
  const ql::json::Value* skipped = v->find("skipped");
  if (!config || !config->isString() || config->text() != typed->config) return false;
  if (!skipped || !skipped->isArray() || skipped->items().size() != typed->skipped.size()) {
    return false;
  }
  for (size_t i = 0; i < typed->skipped.size(); ++i) {
    const ql::json::Value& r = skipped->items()[i];
    const ql::qlclient::skippedNode& want = typed->skipped[i];
    if (r.stringField("tag") != asWritten(want.tag) ||
        r.stringField("reason") != asWritten(want.reason) ||
        r.stringField("detail") != asWritten(want.detail)) {
      return false;
    }
  }
  return true;
}

// True when some node of the pruned configuration still carries `tag`.
bool tagLeft(const ql::config::Node& root, std::string_view tag) {
  for (std::string_view key : {"outbounds", "endpoints"}) {
    const ql::config::Node* list = ql::qlclient::arrayField(&root, key);
    if (!list) continue;
    for (const ql::config::Node& n : list->elements()) {
      if (n.isObject() && ql::qlclient::stringField(n, "tag") == tag) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view line = input.substr(0, newline);
  std::string_view config = input.substr(newline + 1);

  ql::Result<PrunedConfig> pruned = ql::qlclient::pruneFailedNode(config, line);
  std::string marked = std::string(kByteOrderMark) + std::string(config);
  // One mark is skipped, not two.
  if (!config.starts_with(kByteOrderMark) &&
      !sameOutcome(pruned, ql::qlclient::pruneFailedNode(marked, line))) {
    std::abort();
  }
  if (!textMatches(ql::qlclient::SkipFailedNode(config, line), pruned)) std::abort();
  if (!pruned.ok()) return 0;
  if (pruned->skipped.empty() || pruned->skipped[0].reason != "kernel") std::abort();
  ql::Result<ql::config::Tree> again = ql::config::parseTree(pruned->config);
  if (!again.ok()) std::abort();
  ql::config::EncodeStyle compact;
  compact.compact = true;
  compact.literalNumbers = true;
  if (ql::config::encodeTree(again->root, compact) != pruned->config) std::abort();
  ql::Result<ql::json::Value> general = ql::json::parse(pruned->config);
  if (!general.ok() || ql::json::encode(*general) != pruned->config) std::abort();
  for (const ql::qlclient::skippedNode& r : pruned->skipped) {
    if (tagLeft(again->root, r.tag)) std::abort();
  }
  return 0;
}
