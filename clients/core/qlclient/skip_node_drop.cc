#include "clients/core/qlclient/skip_node_drop.h"

#include <utility>

namespace ql::qlclient::drop {

std::vector<dropStep> dropOrder(std::string_view first, const tagIndex& byTag, tagIndex& byDetour,
                                const std::vector<std::string_view>& tags,
                                std::vector<bool>& removed) {
  struct frame {
    std::string_view tag;
    std::vector<std::string_view> dependants;
    size_t next = 0;
  };
  std::vector<dropStep> steps;
  std::vector<frame> stack;
  auto visit = [&](std::string_view tag, std::string_view cause) {
    steps.push_back(dropStep{std::string(tag), std::string(cause)});
    if (auto it = byTag.find(tag); it != byTag.end()) {
      for (size_t i : it->second) removed[i] = true;
    }
    frame f{tag, {}, 0};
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

firstStep::firstStep(const std::vector<dropStep>& steps) : steps_(steps) {
  if (steps.size() <= kLinear) return;
  for (size_t i = 0; i < steps.size(); ++i) byTag_.emplace(steps[i].tag, i);
}

size_t firstStep::of(std::string_view tag) const {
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
