// Failed-node pruning: on a plain configuration the flat view and the
// json::Value tree prune alike (the same configuration, the same records, or
// the same refusal), and the library's text form carries exactly the typed
// result. Input: the kernel's error line, a line feed, the configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/core/qlclient/skip_node.h"
#include "clients/core/qlclient/skip_node_doc.h"
#include "common/json.h"

namespace {

using ql::qlclient::prunedConfig;

// json::parse skips a byte-order mark and the flat view declines it, so the
// marked text goes the tree's way with the same values.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool sameOutcome(const ql::Result<prunedConfig>& a, const ql::Result<prunedConfig>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.message() == b.message();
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
bool textMatches(const ql::Result<std::string>& text, const ql::Result<prunedConfig>& typed) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view line = input.substr(0, newline);
  std::string_view config = input.substr(newline + 1);
  // Only texts the flat view takes have two ways to compare.
  if (!ql::qlclient::configDoc::parse(config)) return 0;

  ql::Result<prunedConfig> flat = ql::qlclient::pruneFailedNode(config, line);
  std::string marked = std::string(kByteOrderMark) + std::string(config);
  ql::Result<prunedConfig> tree = ql::qlclient::pruneFailedNode(marked, line);
  if (!sameOutcome(flat, tree)) std::abort();
  if (!textMatches(ql::qlclient::SkipFailedNode(config, line), flat)) std::abort();
  if (!textMatches(ql::qlclient::SkipFailedNode(marked, line), tree)) std::abort();
  if (flat.ok()) {
    // The pruned text is itself plain, compact JSON, written as the general
    // encoder writes it.
    ql::Result<ql::json::Value> again = ql::json::parse(flat->config);
    if (!again.ok() || ql::json::encode(*again) != flat->config) std::abort();
    if (flat->skipped.empty() || flat->skipped[0].reason != "kernel") std::abort();
  }
  return 0;
}
