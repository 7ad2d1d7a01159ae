#include "clients/core/qlclient/skip_node.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "clients/core/qlclient/share_config.h"
#include "common/unicode.h"

namespace ql::qlclient {

namespace {

constexpr std::string_view kListKeys[] = {"outbounds", "endpoints"};

// Routing itself relies on these; when the kernel names one, dropping it
// would only move the failure elsewhere.
constexpr std::string_view kProtectedTypes[] = {"direct",   "block",   "dns",
                                                "selector", "urltest", "loadbalance"};

bool isProtected(std::string_view type) {
  return std::find(std::begin(kProtectedTypes), std::end(kProtectedTypes), type) !=
         std::end(kProtectedTypes);
}

// The kernel's failure-line patterns. RE2 gives the leftmost-first matches
// these rely on, and its \s leaves out \v as the kernel's own engine does.
struct Patterns {
  RE2 index{R"((?i)\b(outbound|endpoint)s?\s*\[\s*(\d+)\s*\])"};
  RE2 tag{R"((?i)\b(outbound|endpoint)/[^\s\[]+\[([^\]]+)\])"};
  RE2 stage{R"((?i)^.*?\b(?:initialize|parse)\s+(?:outbound|endpoint)s?\s*\[\s*\d+\s*\]\s*:\s*)"};
  RE2 level{R"(^.*?FATAL\[\d+\]\s*)"};
};

const Patterns& patterns() {
  static const Patterns p;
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

Result<namedEntry> entryAt(const json::Value& root, std::string listKey, int64_t pos) {
  const std::vector<json::Value>& list = arrayField(&root, listKey);
  if (pos >= static_cast<int64_t>(list.size())) {
    return Error{"配置里没有第 " + std::to_string(pos) + " 个 " + listKey};
  }
  const json::Value& entry = list[static_cast<size_t>(pos)];
  if (!entry.isObject()) return Error{"认不出报错指向的那一项"};
  return namedEntry{std::move(listKey), &entry};
}

// `tag` is never empty (the pattern needs one character), so entries without a
// string tag never match.
Result<namedEntry> entryTagged(const json::Value& root, std::string listKey, std::string_view tag) {
  for (const json::Value& entry : arrayField(&root, listKey)) {
    if (entry.stringField("tag") == tag) return namedEntry{std::move(listKey), &entry};
  }
  return Error{"配置里没有 " + std::string(tag)};
}

// What follows `re`'s match at the start of `s`; all of `s` when it does not match.
std::string_view afterPrefix(std::string_view s, const RE2& re) {
  re2::StringPiece rest = piece(s);
  return RE2::Consume(&rest, re) ? view(rest) : s;
}

// The result object: members in the order config, skipped, and each record's
// in the order tag, reason, detail, as the supervisor passes them on verbatim.
std::string resultText(std::string config, const std::vector<skippedNode>& records) {
  json::Value skipped = json::Value::array();
  for (const skippedNode& r : records) {
    json::Value entry = json::Value::object();
    entry.set("tag", json::Value::string(r.tag));
    entry.set("reason", json::Value::string(r.reason));
    entry.set("detail", json::Value::string(r.detail));
    skipped.items().push_back(std::move(entry));
  }
  json::Value result = json::Value::object();
  result.set("config", json::Value::string(std::move(config)));
  result.set("skipped", std::move(skipped));
  json::EncodeOptions options;
  options.indent = 2;
  options.sortKeys = false;
  return json::encode(result, options);
}

}  // namespace

Result<namedEntry> failedEntry(const json::Value& root, std::string_view line) {
  const Patterns& p = patterns();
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
  const Patterns& p = patterns();
  std::string_view fallback = trimSpace(afterPrefix(trimSpace(line), p.level));
  std::string_view text = trimSpace(afterPrefix(fallback, p.stage));
  return std::string(text.empty() ? fallback : text);
}

Result<std::string> SkipFailedNode(std::string_view config, std::string_view line) {
  json::ParseOptions options;
  options.ignoreTrailing = true;
  Result<json::Value> root = parseConfigObject(config, options);
  if (!root.ok()) return root.error();
  Result<namedEntry> entry = failedEntry(*root, line);
  if (!entry.ok()) return entry.error();
  std::string tag(entry->node->stringField("tag"));
  // Endpoints have no protected types: any endpoint the kernel names may go.
  if (tag.empty() ||
      (entry->listKey == "outbounds" && isProtected(entry->node->stringField("type")))) {
    return Error{"报错指向的不是节点"};
  }
  std::vector<skippedNode> records{skippedNode{tag, "kernel", nodeErrorText(line)}};
  if (Status s = dropNode(*root, tag, &records); !s.ok()) return Error{s.message()};
  return resultText(json::encode(*root), records);
}

namespace {

// ---- dropping ----
//
// The drop is a depth-first recursion over `detour` dependants: each step
// removes the nodes carrying one tag, edits the groups listing it, refuses
// when the route or a DNS server names it, and then drops the dependants it
// noted, one after the other. Done literally that rescans every node and
// group member per step, which is quadratic on long detour chains, and
// recursion depth follows the chain. Instead:
//  1. dropOrder walks the dependants with an explicit stack over an index of
//     tags and detours. Which nodes a step removes and notes depends only on
//     tags and detours, never on group edits, so this order is exact.
//  2. findRefusal finds the first step the literal recursion would refuse,
//     which ends the pass there.
//  3. Only then is the tree edited, once.
// The tree stays untouched during 1 and 2, so views into it remain valid.

constexpr size_t kNever = std::numeric_limits<size_t>::max();

// One object of either list, in visiting order: "outbounds" then
// "endpoints", each in array order.
struct nodeInfo {
  std::string_view tag;
  bool group = false;  // its `outbounds` member is an array
  const json::Value* node = nullptr;
  bool removed = false;
};

using tagIndex = std::unordered_map<std::string_view, std::vector<size_t>>;

struct nodeTable {
  std::vector<nodeInfo> nodes;
  tagIndex byTag;     // non-empty tag -> nodes carrying it
  tagIndex byDetour;  // non-empty detour -> nodes naming it, in visiting order
};

nodeTable indexNodes(const json::Value& root) {
  nodeTable t;
  for (std::string_view key : kListKeys) {
    for (const json::Value& v : arrayField(&root, key)) {
      if (!v.isObject()) continue;
      size_t i = t.nodes.size();
      const json::Value* members = v.find("outbounds");
      t.nodes.push_back(nodeInfo{v.stringField("tag"), members && members->isArray(), &v});
      if (!t.nodes[i].tag.empty()) t.byTag[t.nodes[i].tag].push_back(i);
      if (std::string_view d = v.stringField("detour"); !d.empty()) t.byDetour[d].push_back(i);
    }
  }
  return t;
}

// One drop: the tag and the tag whose drop led to it (empty for the first).
struct dropStep {
  std::string tag;
  std::string cause;
};

std::vector<dropStep> dropOrder(nodeTable& t, std::string_view first) {
  struct frame {
    std::string_view tag;
    std::vector<std::string_view> dependants;
    size_t next = 0;
  };
  std::vector<dropStep> steps;
  std::vector<frame> stack;
  auto visit = [&](std::string_view tag, std::string_view cause) {
    steps.push_back(dropStep{std::string(tag), std::string(cause)});
    if (auto it = t.byTag.find(tag); it != t.byTag.end()) {
      for (size_t i : it->second) t.nodes[i].removed = true;
    }
    frame f{tag, {}, 0};
    if (auto it = t.byDetour.find(tag); it != t.byDetour.end()) {
      // Tagless dependants are neither recorded nor removed.
      for (size_t i : it->second) {
        if (!t.nodes[i].removed && !t.nodes[i].tag.empty()) f.dependants.push_back(t.nodes[i].tag);
      }
      // The same tag comes up again only through a note taken before this
      // step (every node carrying it is gone now), and by then each node
      // noted here has been dropped: a repeat would find nothing to note.
      it->second.clear();
    }
    stack.push_back(std::move(f));
  };
  visit(first, {});
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.dependants.size()) {
      stack.pop_back();
      continue;
    }
    std::string_view dependant = f.dependants[f.next++];
    visit(dependant, f.tag);  // may move `f`; both arguments are copies
  }
  return steps;
}

// The first step that drops each tag. A repeated tag (two noted nodes that
// share it) finds nothing left to edit or refuse, so only the first counts.
class firstStep {
 public:
  explicit firstStep(const std::vector<dropStep>& steps) : steps_(steps) {
    if (steps.size() <= kLinear) return;
    for (size_t i = 0; i < steps.size(); ++i) byTag_.emplace(steps[i].tag, i);
  }
  // kNever for a tag that is not dropped (the empty tag never is).
  size_t of(std::string_view tag) const {
    if (steps_.size() <= kLinear) {
      for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].tag == tag) return i;
      }
      return kNever;
    }
    auto it = byTag_.find(tag);
    return it == byTag_.end() ? kNever : it->second;
  }
  bool dropped(std::string_view tag) const { return of(tag) != kNever; }

 private:
  // Most passes drop one or two nodes; scanning beats hashing every group member.
  static constexpr size_t kLinear = 8;
  const std::vector<dropStep>& steps_;
  std::unordered_map<std::string_view, size_t> byTag_;
};

// The step at which group `g` would be left without members, or kNever. Its
// list empties when every member is a dropped tag, at the step that drops the
// last of them, unless the group itself was dropped by then.
size_t emptiedAt(const nodeInfo& g, const firstStep& first) {
  const std::vector<json::Value>& members = g.node->find("outbounds")->items();
  if (members.empty()) return kNever;
  size_t last = 0;
  for (const json::Value& m : members) {
    size_t s = m.isString() ? first.of(m.text()) : kNever;
    if (s == kNever) return kNever;
    last = std::max(last, s);
  }
  return last < first.of(g.tag) ? last : kNever;
}

struct refusal {
  size_t step = kNever;
  std::string message;
};

// Within one step the literal pass checks groups (in visiting order), then
// the route's final, its rules, and DNS servers; a later check only wins
// with an earlier step.
refusal findRefusal(const json::Value& root, const nodeTable& t, const firstStep& first) {
  refusal r;
  auto consider = [&r](size_t step, auto message) {
    if (step < r.step) r = refusal{step, message()};
  };
  for (const nodeInfo& n : t.nodes) {
    if (!n.group) continue;
    consider(emptiedAt(n, first), [&] { return "组「" + std::string(n.tag) + "」只剩这个节点"; });
  }
  if (const json::Value* route = root.find("route")) {
    consider(first.of(route->stringField("final")), [] { return std::string("兜底直接指着这个节点"); });
    for (const json::Value& rule : arrayField(route, "rules")) {
      consider(first.of(rule.stringField("outbound")),
               [] { return std::string("有路由规则直接指着这个节点"); });
    }
  }
  for (const json::Value& server : arrayField(root.find("dns"), "servers")) {
    consider(first.of(server.stringField("detour")),
             [] { return std::string("有 DNS 服务器经这个节点"); });
  }
  return r;
}

void pruneGroup(json::Value& group, const firstStep& first) {
  std::vector<json::Value>& members = group.find("outbounds")->items();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const json::Value& m) {
                                 return m.isString() && first.dropped(m.text());
                               }),
                members.end());
  if (first.dropped(group.stringField("default"))) group.erase("default");
}

// Removes the dropped nodes and edits the surviving groups. Views into the
// tree die here, so `t` is read by position only.
void applyDrop(json::Value& root, const nodeTable& t, const firstStep& first) {
  size_t next = 0;
  for (std::string_view key : kListKeys) {
    json::Value* list = root.find(key);
    if (!list || !list->isArray()) continue;
    std::vector<json::Value>& items = list->items();
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].isObject()) {
        const nodeInfo& n = t.nodes[next++];
        if (n.removed) continue;
        if (n.group) pruneGroup(items[i], first);
      }
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  }
}

}  // namespace

Status dropNode(json::Value& root, std::string_view tag, std::vector<skippedNode>* records) {
  if (tag.empty()) return Status();
  nodeTable table = indexNodes(root);
  std::vector<dropStep> steps = dropOrder(table, tag);
  firstStep first(steps);
  refusal r = findRefusal(root, table, first);
  // The refused step's own record was made before it was refused.
  size_t recorded = r.step == kNever ? steps.size() : r.step + 1;
  for (size_t i = 1; i < recorded; ++i) {
    records->push_back(skippedNode{steps[i].tag, "detour", steps[i].cause});
  }
  if (r.step != kNever) return Error{r.message};
  applyDrop(root, table, first);
  return Status();
}

}  // namespace ql::qlclient
