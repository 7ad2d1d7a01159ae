#include "clients/core/qlclient/skip_node_drop.h"

#include <utility>

namespace ql::qlclient::drop {

NodeTable indexNodes(const config::Node& root) {
  NodeTable table;
  for (std::string_view key : kListKeys) {
    for (const config::Node& v : items(find(&root, key))) {
      if (!v.isObject()) continue;
      size_t i = table.nodes.size();
      std::string_view tag = stringField(&v, "tag");
      table.nodes.push_back({tag, isArray(find(&v, "outbounds")), &v, false});
      if (!tag.empty()) table.byTag[tag].push_back(i);
      if (std::string_view d = stringField(&v, "detour"); !d.empty()) table.byDetour[d].push_back(i);
    }
  }
  return table;
}

std::vector<DropStep> dropOrder(std::string_view first, const TagIndex& byTag, TagIndex& byDetour,
                                const std::vector<std::string_view>& tags,
                                std::vector<bool>& removed) {
  struct Frame {
    std::string_view tag;
    std::vector<std::string_view> dependants;
    size_t next = 0;
  };
  std::vector<DropStep> steps;
  std::vector<Frame> stack;
  auto visit = [&](std::string_view tag, std::string_view cause) {
    steps.push_back(DropStep{std::string(tag), std::string(cause)});
    if (auto it = byTag.find(tag); it != byTag.end()) {
      for (size_t i : it->second) removed[i] = true;
    }
    Frame f{tag, {}, 0};
    if (auto it = byDetour.find(tag); it != byDetour.end()) {
      // Tagless dependants are neither recorded nor removed.
      for (size_t i : it->second) {
        if (!removed[i] && !tags[i].empty()) f.dependants.push_back(tags[i]);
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
    Frame& f = stack.back();
    if (f.next == f.dependants.size()) {
      stack.pop_back();
      continue;
    }
    std::string_view dependant = f.dependants[f.next++];
    visit(dependant, f.tag);  // may move `f`; both arguments are copies
  }
  return steps;
}

FirstStep::FirstStep(const std::vector<DropStep>& steps) : steps_(steps) {
  if (steps.size() <= kLinear) return;
  for (size_t i = 0; i < steps.size(); ++i) byTag_.emplace(steps[i].tag, i);
}

size_t FirstStep::of(std::string_view tag) const {
  if (steps_.size() <= kLinear) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].tag == tag) return i;
    }
    return kNever;
  }
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? kNever : it->second;
}

}  // namespace ql::qlclient::drop

namespace ql::qlclient::drop {

std::vector<DropStep> dropOrder(NodeTable& table, std::string_view first) {
  std::vector<std::string_view> tags;
  std::vector<bool> removed(table.nodes.size());
  tags.reserve(table.nodes.size());
  for (const NodeInfo& n : table.nodes) tags.push_back(n.tag);
  std::vector<DropStep> steps = dropOrder(first, table.byTag, table.byDetour, tags, removed);
  for (size_t i = 0; i < removed.size(); ++i) table.nodes[i].removed = removed[i];
  return steps;
}

namespace {

// The step at which group `g` would be left without members, or kNever. Its
// list empties when every member is a dropped tag, at the step that drops the
// last of them, unless the group itself was dropped by then.
size_t emptiedAt(const NodeInfo& g, const FirstStep& first) {
  size_t last = 0;
  bool any = false;
  for (const config::Node& m : items(find(g.node, "outbounds"))) {
    size_t s = m.isString() ? first.of(m.str()) : kNever;
    if (s == kNever) return kNever;
    any = true;
    if (s > last) last = s;
  }
  if (!any) return kNever;
  return last < first.of(g.tag) ? last : kNever;
}

}  // namespace

Refusal findRefusal(const config::Node& root, const NodeTable& table, const FirstStep& first) {
  Refusal r;
  auto consider = [&r](size_t step, auto message) {
    if (step < r.step) r = Refusal{step, message()};
  };
  for (const NodeInfo& n : table.nodes) {
    if (!n.group) continue;
    consider(emptiedAt(n, first), [&] { return "组「" + std::string(n.tag) + "」只剩这个节点"; });
  }
  Ref route = find(&root, "route");
  if (isObject(route)) {
    consider(first.of(stringField(route, "final")), [] { return std::string("兜底直接指着这个节点"); });
    for (const config::Node& rule : items(find(route, "rules"))) {
      consider(first.of(stringField(&rule, "outbound")),
               [] { return std::string("有路由规则直接指着这个节点"); });
    }
  }
  for (const config::Node& server : items(find(find(&root, "dns"), "servers"))) {
    consider(first.of(stringField(&server, "detour")), [] { return std::string("有 DNS 服务器经这个节点"); });
  }
  return r;
}

}  // namespace ql::qlclient::drop
