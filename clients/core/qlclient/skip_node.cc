#include "clients/core/qlclient/skip_node.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "clients/core/qlclient/share_config.h"
#include "clients/core/qlclient/skip_node_drop.h"
#include "common/json_encode.h"
#include "common/json_write.h"
#include "common/unicode.h"

namespace ql::qlclient {

namespace {

// Outbounds that routing is built from; pruning never removes one.
constexpr std::string_view kProtectedTypes[] = {"direct",   "block",   "dns",
                                                "selector", "urltest", "loadbalance"};

bool isProtected(std::string_view type) {
  return std::find(std::begin(kProtectedTypes), std::end(kProtectedTypes), type) !=
         std::end(kProtectedTypes);
}

// The kernel's failure-line patterns, compiled on first use. They rely on
// RE2's leftmost-first matching; its \s is space, tab, line feed, form feed
// and carriage return (no vertical tab).
struct LinePatterns {
  RE2 index{R"((?i)\b(outbound|endpoint)s?\s*\[\s*(\d+)\s*\])"};
  RE2 tag{R"((?i)\b(outbound|endpoint)/[^\s\[]+\[([^\]]+)\])"};
  RE2 stage{R"((?i)^.*?\b(?:initialize|parse)\s+(?:outbound|endpoint)s?\s*\[\s*\d+\s*\]\s*:\s*)"};
  RE2 level{R"(^.*?FATAL\[\d+\]\s*)"};
};

const LinePatterns& patterns() {
  static const LinePatterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

// "outbound" or "endpoint" as written (any case) to the root member's name.
std::string listKeyOf(re2::StringPiece word) {
  std::string key;
  for (char c : view(word)) key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return key + "s";
}

// A position too large for int64 still names no entry; it saturates so the
// message shows a number rather than a wrapped one.
int64_t readPosition(re2::StringPiece digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : view(digits)) {
    int d = c - '0';
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

Result<NamedEntry> entryAt(const config::Node& root, std::string listKey, int64_t pos) {
  std::span<const config::Node> list = drop::items(drop::find(&root, listKey));
  if (pos < 0 || static_cast<uint64_t>(pos) >= list.size()) {
    return Error{"配置里没有第 " + std::to_string(pos) + " 个 " + listKey};
  }
  const config::Node& found = list[static_cast<size_t>(pos)];
  if (!found.isObject()) return Error{"认不出报错指向的那一项"};
  return NamedEntry{std::move(listKey), &found};
}

// `tag` is never empty (the pattern needs one character), so entries without
// a string tag never match.
Result<NamedEntry> entryTagged(const config::Node& root, std::string listKey, std::string_view tag) {
  for (const config::Node& v : drop::items(drop::find(&root, listKey))) {
    if (v.isObject() && stringField(v, "tag") == tag) return NamedEntry{std::move(listKey), &v};
  }
  return Error{"配置里没有 " + std::string(tag)};
}

// What follows `re`'s match at the start of `s`; all of `s` when it does not match.
std::string_view afterPrefix(std::string_view s, const RE2& re) {
  re2::StringPiece rest = piece(s);
  return RE2::Consume(&rest, re) ? view(rest) : s;
}

// ---- editing ----

// Keeps the elements of `array` for which `keep` holds, in order.
template <class Keep>
void keepItems(config::Node& array, Keep keep) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < array.size; ++i) {
    if (keep(array.items[i])) array.items[kept++] = array.items[i];
  }
  array.size = kept;
}

void pruneGroup(config::Node& group, const drop::FirstStep& first) {
  keepItems(*config::Tree::find(group, "outbounds"),
            [&](const config::Node& m) { return !(m.isString() && first.dropped(m.str())); });
  if (first.dropped(stringField(group, "default"))) config::Tree::erase(group, "default");
}

// Removes the dropped nodes and edits the surviving groups. Views into the
// tree die here, so `table` is read by position only.
void applyDrop(config::Node& root, const drop::NodeTable& table, const drop::FirstStep& first) {
  size_t next = 0;
  for (std::string_view key : drop::kListKeys) {
    config::Node* list = config::Tree::find(root, key);
    if (!list || !list->isArray()) continue;
    keepItems(*list, [&](config::Node& item) {
      if (!item.isObject()) return true;
      const drop::NodeInfo& n = table.nodes[next++];
      if (n.removed) return false;
      if (n.group) pruneGroup(item, first);
      return true;
    });
  }
}

// ---- the result ----

// The records part of the result object, laid out as encodeTree lays it
// out with two-space indentation, each record's members in the order tag,
// reason, detail.
void appendRecords(std::string& out, const std::vector<skippedNode>& records) {
  out += "\",\n  \"skipped\": [";
  for (size_t i = 0; i < records.size(); ++i) {
    out += i ? ",\n    {\n      \"tag\": " : "\n    {\n      \"tag\": ";
    json::appendString(out, records[i].tag);
    out += ",\n      \"reason\": ";
    json::appendString(out, records[i].reason);
    out += ",\n      \"detail\": ";
    json::appendString(out, records[i].detail);
    out += "\n    }";
  }
  out += records.empty() ? "]\n}" : "\n  ]\n}";
}

// The pruning itself: edits `root` and returns the records.
Result<std::vector<skippedNode>> prune(config::Node& root, std::string_view line) {
  Result<NamedEntry> entry = failedEntry(root, line);
  if (!entry.ok()) return entry.error();
  std::string tag(stringField(*entry->node, "tag"));
  // Endpoints have no protected types: any endpoint the kernel names may go.
  if (tag.empty() || (entry->listKey == "outbounds" && isProtected(stringField(*entry->node, "type")))) {
    return Error{"报错指向的不是节点"};
  }
  std::vector<skippedNode> records{skippedNode{tag, "kernel", nodeErrorText(line)}};
  if (Status s = dropNode(root, tag, &records); !s.ok()) return s.error();
  return records;
}

// Reads `text` and prunes it: the tree to encode and the records.
struct Pruned {
  config::Tree tree;
  std::vector<skippedNode> records;
};

Result<Pruned> pruneText(std::string_view text, std::string_view line) {
  Result<config::Tree> tree = parseConfigObject(text);
  if (!tree.ok()) return tree.error();
  Result<std::vector<skippedNode>> records = prune(tree->root, line);
  if (!records.ok()) return records.error();
  return Pruned{std::move(*tree), std::move(*records)};
}

std::string encoded(const config::Tree& tree, bool insideString, size_t sizeHint) {
  config::EncodeStyle style;
  style.compact = true;
  style.literalNumbers = true;
  style.insideString = insideString;
  return config::encodeTree(tree.root, style, sizeHint);
}

}  // namespace

Result<NamedEntry> failedEntry(const config::Node& root, std::string_view line) {
  const LinePatterns& p = patterns();
  re2::StringPiece word, value;
  if (RE2::PartialMatch(piece(line), p.index, &word, &value)) {
    return entryAt(root, listKeyOf(word), readPosition(value));
  }
  if (RE2::PartialMatch(piece(line), p.tag, &word, &value)) {
    return entryTagged(root, listKeyOf(word), view(value));
  }
  return Error{"报错里认不出是哪个节点"};
}

std::string nodeErrorText(std::string_view line) {
  const LinePatterns& p = patterns();
  std::string_view fallback = trimSpace(afterPrefix(trimSpace(line), p.level));
  std::string_view text = trimSpace(afterPrefix(fallback, p.stage));
  return std::string(text.empty() ? fallback : text);
}

Status dropNode(config::Node& root, std::string_view tag, std::vector<skippedNode>* records) {
  if (tag.empty()) return Status();
  drop::Pass pass(root, tag);
  pass.record(records);
  if (!pass.status().ok()) return pass.status();
  applyDrop(root, pass.table(), pass.first());
  return Status();
}

void appendCompact(std::string& out, const skippedNode& node) {
  out += "{\"tag\":";
  json::appendString(out, node.tag);
  out += ",\"reason\":";
  json::appendString(out, node.reason);
  out += ",\"detail\":";
  json::appendString(out, node.detail);
  out += '}';
}

Result<PrunedConfig> pruneFailedNode(std::string_view config, std::string_view line) {
  Result<Pruned> p = pruneText(config, line);
  if (!p.ok()) return p.error();
  return PrunedConfig{encoded(p->tree, false, config.size()), std::move(p->records)};
}

Result<std::string> SkipFailedNode(std::string_view config, std::string_view line) {
  Result<Pruned> p = pruneText(config, line);
  if (!p.ok()) return p.error();
  std::string out = "{\n  \"config\": \"" + encoded(p->tree, true, config.size());
  appendRecords(out, p->records);
  return out;
}

}  // namespace ql::qlclient
