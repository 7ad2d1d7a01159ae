#include "clients/core/qlclient/skip_node.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "clients/core/qlclient/share_config.h"
#include "clients/core/qlclient/skip_node_doc.h"
#include "clients/core/qlclient/skip_node_drop.h"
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
struct linePatterns {
  RE2 index{R"((?i)\b(outbound|endpoint)s?\s*\[\s*(\d+)\s*\])"};
  RE2 tag{R"((?i)\b(outbound|endpoint)/[^\s\[]+\[([^\]]+)\])"};
  RE2 stage{R"((?i)^.*?\b(?:initialize|parse)\s+(?:outbound|endpoint)s?\s*\[\s*\d+\s*\]\s*:\s*)"};
  RE2 level{R"(^.*?FATAL\[\d+\]\s*)"};
};

const linePatterns& patterns() {
  static const linePatterns p;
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

template <class Tree>
struct entryIn {
  std::string listKey;
  typename Tree::ref node;
};

template <class Tree>
Result<entryIn<Tree>> entryAt(const Tree& t, std::string listKey, int64_t pos) {
  typename Tree::ref found = Tree::kNone;
  int64_t count = 0;
  t.forEachItem(t.find(t.root(), listKey), [&](typename Tree::ref v) {
    if (count++ == pos) found = v;
  });
  if (pos >= count) return Error{"配置里没有第 " + std::to_string(pos) + " 个 " + listKey};
  if (!t.isObject(found)) return Error{"认不出报错指向的那一项"};
  return entryIn<Tree>{std::move(listKey), found};
}

// `tag` is never empty (the pattern needs one character), so entries without
// a string tag never match.
template <class Tree>
Result<entryIn<Tree>> entryTagged(const Tree& t, std::string listKey, std::string_view tag) {
  typename Tree::ref found = Tree::kNone;
  t.forEachItem(t.find(t.root(), listKey), [&](typename Tree::ref v) {
    if (found == Tree::kNone && t.stringField(v, "tag") == tag) found = v;
  });
  if (found == Tree::kNone) return Error{"配置里没有 " + std::string(tag)};
  return entryIn<Tree>{std::move(listKey), found};
}

template <class Tree>
Result<entryIn<Tree>> findEntry(const Tree& t, std::string_view line) {
  const linePatterns& p = patterns();
  re2::StringPiece word, value;
  if (RE2::PartialMatch(piece(line), p.index, &word, &value)) {
    return entryAt(t, listKeyOf(word), readPosition(value));
  }
  if (RE2::PartialMatch(piece(line), p.tag, &word, &value)) {
    return entryTagged(t, listKeyOf(word), view(value));
  }
  return Error{"报错里认不出是哪个节点"};
}

// What follows `re`'s match at the start of `s`; all of `s` when it does not match.
std::string_view afterPrefix(std::string_view s, const RE2& re) {
  re2::StringPiece rest = piece(s);
  return RE2::Consume(&rest, re) ? view(rest) : s;
}

// ---- editing ----

void pruneGroup(json::Value& group, const drop::firstStep& first) {
  std::vector<json::Value>& members = group.find("outbounds")->items();
  members.erase(
      std::remove_if(members.begin(), members.end(),
                     [&](const json::Value& m) { return m.isString() && first.dropped(m.text()); }),
      members.end());
  if (first.dropped(group.stringField("default"))) group.erase("default");
}

// Removes the dropped nodes and edits the surviving groups. Views into the
// tree die here, so `table` is read by position only.
void applyDrop(json::Value& root, const drop::nodeTable<drop::valueTree::ref>& table,
               const drop::firstStep& first) {
  size_t next = 0;
  for (std::string_view key : drop::kListKeys) {
    json::Value* list = root.find(key);
    if (!list || !list->isArray()) continue;
    std::vector<json::Value>& items = list->items();
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].isObject()) {
        const auto& n = table.nodes[next++];
        if (n.removed) continue;
        if (n.group) pruneGroup(items[i], first);
      }
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  }
}

// The same edit for the flat view: the values to leave out when encoding.
std::vector<bool> leftOut(const configDoc& doc, const drop::nodeTable<configDoc::index>& table,
                          const drop::firstStep& first) {
  std::vector<bool> out(doc.size());
  for (const auto& n : table.nodes) {
    if (n.removed) {
      out[n.node] = true;
      continue;
    }
    if (!n.group) continue;
    configDoc::index members = doc.find(n.node, "outbounds");
    for (configDoc::index m = doc.firstChild(members); m < doc.endOfChildren(members);
         m = doc.nextSibling(m)) {
      if (doc.isString(m) && first.dropped(doc.text(m))) out[m] = true;
    }
    if (!first.dropped(doc.stringField(n.node, "default"))) continue;
    // Every member of that name goes, as json::Value::erase removes them all.
    for (configDoc::index k = doc.firstChild(n.node); k < doc.endOfChildren(n.node);
         k = doc.nextMember(k)) {
      if (doc.text(k) == "default") out[k + 1] = true;
    }
  }
  return out;
}

// ---- the result ----

// Appends `compact`, which json::encode wrote, as the contents of a JSON
// string. The encoder has already escaped "<", ">", "&", control
// characters, U+2028, U+2029 and invalid UTF-8, so only quotes and
// backslashes remain.
void appendEscaped(std::string& out, std::string_view compact) {
  size_t start = out.size();
  out.resize(start + 2 * compact.size());  // every byte escaped
  char* p = out.data() + start;
  for (char c : compact) {
    *p = '\\';
    p += (c == '"') | (c == '\\');
    *p++ = c;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// The records part of the result object, laid out as json::encode lays it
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

// Everything after reading the configuration, on either tree. `apply`
// edits the configuration for the pass and appends its encoding to `out`.
template <class Tree, class Apply>
Result<std::vector<skippedNode>> prune(const Tree& t, std::string_view line, Apply apply) {
  Result<entryIn<Tree>> entry = findEntry(t, line);
  if (!entry.ok()) return entry.error();
  std::string tag(t.stringField(entry->node, "tag"));
  // Endpoints have no protected types: any endpoint the kernel names may go.
  if (tag.empty() ||
      (entry->listKey == "outbounds" && isProtected(t.stringField(entry->node, "type")))) {
    return Error{"报错指向的不是节点"};
  }
  std::vector<skippedNode> records{skippedNode{tag, "kernel", nodeErrorText(line)}};
  drop::pass<Tree> pass(t, tag);
  pass.record(&records);
  if (Status s = pass.status(); !s.ok()) return s.error();
  apply(pass);
  return records;
}

// The pruning itself: appends the pruned configuration's compact encoding to
// `out` (escaped as the contents of a JSON string with `asString`) and
// returns the records. `out` is left as it was on failure.
Result<std::vector<skippedNode>> pruneInto(std::string_view config, std::string_view line,
                                           bool asString, std::string& out) {
  // Plain texts, which is nearly all of them, go the fast way; the tree takes
  // the rest and is the one to report what is wrong with a text.
  if (std::optional<configDoc> doc = configDoc::parse(config)) {
    return prune(drop::docTree{&*doc}, line, [&](const drop::pass<drop::docTree>& pass) {
      doc->encode(out, leftOut(*doc, pass.table(), pass.first()), asString);
    });
  }
  json::ParseOptions options;
  options.ignoreTrailing = true;
  Result<json::Value> root = parseConfigObject(config, options);
  if (!root.ok()) return root.error();
  return prune(drop::valueTree{&*root}, line, [&](const drop::pass<drop::valueTree>& pass) {
    applyDrop(*root, pass.table(), pass.first());
    if (asString) {
      appendEscaped(out, json::encode(*root));
    } else {
      out += json::encode(*root);
    }
  });
}

}  // namespace

Result<namedEntry> failedEntry(const json::Value& root, std::string_view line) {
  Result<entryIn<drop::valueTree>> e = findEntry(drop::valueTree{&root}, line);
  if (!e.ok()) return e.error();
  return namedEntry{std::move(e->listKey), e->node};
}

std::string nodeErrorText(std::string_view line) {
  const linePatterns& p = patterns();
  std::string_view fallback = trimSpace(afterPrefix(trimSpace(line), p.level));
  std::string_view text = trimSpace(afterPrefix(fallback, p.stage));
  return std::string(text.empty() ? fallback : text);
}

Status dropNode(json::Value& root, std::string_view tag, std::vector<skippedNode>* records) {
  if (tag.empty()) return Status();
  drop::pass<drop::valueTree> pass(drop::valueTree{&root}, tag);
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

Result<prunedConfig> pruneFailedNode(std::string_view config, std::string_view line) {
  prunedConfig p;
  p.config.reserve(config.size());
  Result<std::vector<skippedNode>> records = pruneInto(config, line, false, p.config);
  if (!records.ok()) return records.error();
  p.skipped = std::move(*records);
  return p;
}

Result<std::string> SkipFailedNode(std::string_view config, std::string_view line) {
  std::string out;
  out.reserve(config.size() + config.size() / 4);
  out = "{\n  \"config\": \"";
  Result<std::vector<skippedNode>> records = pruneInto(config, line, true, out);
  if (!records.ok()) return records.error();
  appendRecords(out, *records);
  return out;
}

}  // namespace ql::qlclient
