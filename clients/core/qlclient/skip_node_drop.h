// The drop pass of failed-node pruning, for either way of reading a
// configuration: the json::Value tree or the flat configDoc view. Internal
// to skip_node.
//
// The pass is a depth-first recursion over `detour` dependants: each step
// removes the nodes carrying one tag, edits the groups listing it, refuses
// when the route or a DNS server names it, and then drops the dependants it
// noted, one after the other. Done literally that rescans every node and
// group member per step, which is quadratic on long detour chains, and its
// recursion is as deep as the chain. Instead:
//  1. dropOrder walks the dependants with an explicit stack over an index of
//     tags and detours. Which nodes a step removes and notes depends only on
//     tags and detours, never on group edits, so this order is exact.
//  2. findRefusal finds the first step the literal pass would refuse, which
//     ends the pass there.
//  3. Only then does the caller edit the configuration, once.
// Nothing is changed during 1 and 2, so views into the configuration stay
// valid until the caller's edit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clients/core/qlclient/skip_node.h"
#include "clients/core/qlclient/skip_node_doc.h"
#include "common/error.h"
#include "common/json.h"

namespace ql::qlclient::drop {

inline constexpr std::string_view kListKeys[] = {"outbounds", "endpoints"};
inline constexpr size_t kNever = std::numeric_limits<size_t>::max();

// The json::Value tree, read through the same few calls as configDoc.
struct valueTree {
  using ref = const json::Value*;
  static constexpr ref kNone = nullptr;
  const json::Value* top;

  ref root() const { return top; }
  ref find(ref obj, std::string_view key) const { return obj ? obj->find(key) : nullptr; }
  bool isObject(ref v) const { return v && v->isObject(); }
  bool isArray(ref v) const { return v && v->isArray(); }
  bool isString(ref v) const { return v && v->isString(); }
  std::string_view text(ref v) const { return v->text(); }
  std::string_view stringField(ref obj, std::string_view key) const {
    return obj ? obj->stringField(key) : std::string_view();
  }
  template <class F>
  void forEachItem(ref array, F f) const {
    if (!isArray(array)) return;
    for (const json::Value& v : array->items()) f(&v);
  }
};

struct docTree {
  using ref = configDoc::index;
  static constexpr ref kNone = configDoc::kNone;
  const configDoc* doc;

  ref root() const { return doc->root(); }
  ref find(ref obj, std::string_view key) const { return doc->find(obj, key); }
  bool isObject(ref v) const { return doc->isObject(v); }
  bool isArray(ref v) const { return doc->isArray(v); }
  bool isString(ref v) const { return doc->isString(v); }
  std::string_view text(ref v) const { return doc->text(v); }
  std::string_view stringField(ref obj, std::string_view key) const {
    return doc->stringField(obj, key);
  }
  template <class F>
  void forEachItem(ref array, F f) const {
    if (!isArray(array)) return;
    for (ref i = doc->firstChild(array); i < doc->endOfChildren(array); i = doc->nextSibling(i))
      f(i);
  }
};

// One object of either list, in visiting order: "outbounds" then
// "endpoints", each in array order.
template <class Ref>
struct nodeInfo {
  std::string_view tag;
  bool group = false;  // its `outbounds` member is an array
  Ref node;
  bool removed = false;
};

using tagIndex = std::unordered_map<std::string_view, std::vector<size_t>>;

template <class Ref>
struct nodeTable {
  std::vector<nodeInfo<Ref>> nodes;
  tagIndex byTag;     // non-empty tag -> nodes carrying it
  tagIndex byDetour;  // non-empty detour -> nodes naming it, in visiting order
};

template <class Tree>
nodeTable<typename Tree::ref> indexNodes(const Tree& t) {
  nodeTable<typename Tree::ref> table;
  for (std::string_view key : kListKeys) {
    t.forEachItem(t.find(t.root(), key), [&](typename Tree::ref v) {
      if (!t.isObject(v)) return;
      size_t i = table.nodes.size();
      std::string_view tag = t.stringField(v, "tag");
      table.nodes.push_back({tag, t.isArray(t.find(v, "outbounds")), v, false});
      if (!tag.empty()) table.byTag[tag].push_back(i);
      if (std::string_view d = t.stringField(v, "detour"); !d.empty())
        table.byDetour[d].push_back(i);
    });
  }
  return table;
}

// One drop: the tag and the tag whose drop led to it (empty for the first).
struct dropStep {
  std::string tag;
  std::string cause;
};

// The steps of the pass from `first` on, as if nothing refused, marking the
// removed nodes. `byTag` and `byDetour` say who carries and who names a tag.
std::vector<dropStep> dropOrder(std::string_view first, const tagIndex& byTag, tagIndex& byDetour,
                                const std::vector<std::string_view>& tags,
                                std::vector<bool>& removed);

template <class Ref>
std::vector<dropStep> dropOrder(nodeTable<Ref>& table, std::string_view first) {
  std::vector<std::string_view> tags;
  std::vector<bool> removed(table.nodes.size());
  tags.reserve(table.nodes.size());
  for (const nodeInfo<Ref>& n : table.nodes) tags.push_back(n.tag);
  std::vector<dropStep> steps = dropOrder(first, table.byTag, table.byDetour, tags, removed);
  for (size_t i = 0; i < removed.size(); ++i) table.nodes[i].removed = removed[i];
  return steps;
}

// The first step that drops each tag. A repeated tag (two noted nodes that
// share it) finds nothing left to edit or refuse, so only the first counts.
class firstStep {
 public:
  explicit firstStep(const std::vector<dropStep>& steps);
  // kNever for a tag that is not dropped (the empty tag never is).
  size_t of(std::string_view tag) const;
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
template <class Tree>
size_t emptiedAt(const Tree& t, const nodeInfo<typename Tree::ref>& g, const firstStep& first) {
  size_t last = 0;
  bool any = false, all = true;
  t.forEachItem(t.find(g.node, "outbounds"), [&](typename Tree::ref m) {
    if (!all) return;
    size_t s = t.isString(m) ? first.of(t.text(m)) : kNever;
    any = true;
    all = s != kNever;
    if (all && s > last) last = s;
  });
  if (!any || !all) return kNever;
  return last < first.of(g.tag) ? last : kNever;
}

struct refusal {
  size_t step = kNever;
  std::string message;
};

// Within one step the literal pass checks groups (in visiting order), then
// the route's final, its rules, and DNS servers; a later check only wins
// with an earlier step.
template <class Tree>
refusal findRefusal(const Tree& t, const nodeTable<typename Tree::ref>& table,
                    const firstStep& first) {
  refusal r;
  auto consider = [&r](size_t step, auto message) {
    if (step < r.step) r = refusal{step, message()};
  };
  for (const auto& n : table.nodes) {
    if (!n.group) continue;
    consider(emptiedAt(t, n, first),
             [&] { return "组「" + std::string(n.tag) + "」只剩这个节点"; });
  }
  typename Tree::ref route = t.find(t.root(), "route");
  if (t.isObject(route)) {
    consider(first.of(t.stringField(route, "final")),
             [] { return std::string("兜底直接指着这个节点"); });
    t.forEachItem(t.find(route, "rules"), [&](typename Tree::ref rule) {
      consider(first.of(t.stringField(rule, "outbound")),
               [] { return std::string("有路由规则直接指着这个节点"); });
    });
  }
  t.forEachItem(t.find(t.find(t.root(), "dns"), "servers"), [&](typename Tree::ref server) {
    consider(first.of(t.stringField(server, "detour")),
             [] { return std::string("有 DNS 服务器经这个节点"); });
  });
  return r;
}

// Steps 1 and 2 for one tag over a configuration that stays unchanged
// while this lives.
template <class Tree>
class pass {
 public:
  pass(Tree t, std::string_view tag)
      : table_(indexNodes(t)),
        steps_(dropOrder(table_, tag)),
        first_(steps_),
        refusal_(findRefusal(t, table_, first_)) {}
  pass(const pass&) = delete;
  pass& operator=(const pass&) = delete;

  // Appends a "detour" record for each dependant dropped, up to and
  // including a refused one (whose record the literal pass made first).
  void record(std::vector<skippedNode>* records) const {
    size_t end = refusal_.step == kNever ? steps_.size() : refusal_.step + 1;
    for (size_t i = 1; i < end; ++i)
      records->push_back(skippedNode{steps_[i].tag, "detour", steps_[i].cause});
  }
  Status status() const {
    return refusal_.step == kNever ? Status() : Status(Error{refusal_.message});
  }

  const nodeTable<typename Tree::ref>& table() const { return table_; }
  const firstStep& first() const { return first_; }

 private:
  nodeTable<typename Tree::ref> table_;
  std::vector<dropStep> steps_;
  firstStep first_;
  refusal refusal_;
};

}  // namespace ql::qlclient::drop
