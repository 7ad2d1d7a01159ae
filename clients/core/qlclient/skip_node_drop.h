// The drop pass of failed-node pruning over a configuration tree. Internal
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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clients/core/qlclient/skip_node.h"
#include "clients/core/qlclient/share_config.h"
#include "common/error.h"
#include "common/json_tree.h"

namespace ql::qlclient::drop {

inline constexpr std::string_view kListKeys[] = {"outbounds", "endpoints"};
inline constexpr size_t kNever = std::numeric_limits<size_t>::max();

using Ref = const config::Node*;

inline bool isObject(Ref v) { return v && v->isObject(); }
inline bool isArray(Ref v) { return v && v->isArray(); }
inline bool isString(Ref v) { return v && v->isString(); }
inline Ref find(Ref obj, std::string_view key) { return obj ? config::Tree::find(*obj, key) : nullptr; }
inline std::string_view stringField(Ref obj, std::string_view key) {
  return obj ? qlclient::stringField(*obj, key) : std::string_view();
}
// The elements of `array`, or none when it is no array.
inline std::span<const config::Node> items(Ref array) {
  if (!isArray(array)) return {};
  return {array->items, array->size};
}

// One object of either list, in visiting order: "outbounds" then
// "endpoints", each in array order.
struct NodeInfo {
  std::string_view tag;
  bool group = false;  // its `outbounds` member is an array
  Ref node;
  bool removed = false;
};

using TagIndex = std::unordered_map<std::string_view, std::vector<size_t>>;

struct NodeTable {
  std::vector<NodeInfo> nodes;
  TagIndex byTag;     // non-empty tag -> nodes carrying it
  TagIndex byDetour;  // non-empty detour -> nodes naming it, in visiting order
};

NodeTable indexNodes(const config::Node& root);

// One drop: the tag and the tag whose drop led to it (empty for the first).
struct DropStep {
  std::string tag;
  std::string cause;
};

// The steps of the pass from `first` on, as if nothing refused, marking the
// removed nodes. `byTag` and `byDetour` say who carries and who names a tag.
std::vector<DropStep> dropOrder(std::string_view first, const TagIndex& byTag, TagIndex& byDetour,
                                const std::vector<std::string_view>& tags,
                                std::vector<bool>& removed);

std::vector<DropStep> dropOrder(NodeTable& table, std::string_view first);

// The first step that drops each tag. A repeated tag (two noted nodes that
// share it) finds nothing left to edit or refuse, so only the first counts.
class FirstStep {
 public:
  explicit FirstStep(const std::vector<DropStep>& steps);
  // kNever for a tag that is not dropped (the empty tag never is).
  size_t of(std::string_view tag) const;
  bool dropped(std::string_view tag) const { return of(tag) != kNever; }

 private:
  // Most passes drop one or two nodes; scanning beats hashing every group member.
  static constexpr size_t kLinear = 8;
  const std::vector<DropStep>& steps_;
  std::unordered_map<std::string_view, size_t> byTag_;
};

struct Refusal {
  size_t step = kNever;
  std::string message;
};

// Within one step the literal pass checks groups (in visiting order), then
// the route's final, its rules, and DNS servers; a later check only wins
// with an earlier step.
Refusal findRefusal(const config::Node& root, const NodeTable& table, const FirstStep& first);

// Steps 1 and 2 for one tag over a configuration that stays unchanged
// while this lives.
class Pass {
 public:
  Pass(const config::Node& root, std::string_view tag)
      : table_(indexNodes(root)),
        steps_(dropOrder(table_, tag)),
        first_(steps_),
        refusal_(findRefusal(root, table_, first_)) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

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

  const NodeTable& table() const { return table_; }
  const FirstStep& first() const { return first_; }

 private:
  NodeTable table_;
  std::vector<DropStep> steps_;
  FirstStep first_;
  Refusal refusal_;
};

}  // namespace ql::qlclient::drop
