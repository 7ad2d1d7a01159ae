// The client-library call the kernel supervisor makes, injected so the entry
// point wires the real one (failed-node pruning) and tests substitute fakes,
// and the wrapper that interprets its result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/core/qlclient/skip_node.h"
#include "common/error.h"

namespace ql {

struct KernelHooks {
  // Given the configuration and the last line of a failed check, drops the
  // node the line names and those depending on it.
  std::function<Result<qlclient::PrunedConfig>(std::string_view config, std::string_view line)>
      pruneFailedNode;
};

using PruneFailedNodeFn = decltype(KernelHooks::pruneFailedNode);

// Runs `prune` on the configuration and the failed check's last line.
// Missing when there is no `prune`, it fails, or it returns an empty
// configuration or no entries (a step that drops nothing would be repeated
// for ever).
std::optional<qlclient::PrunedConfig> pruneFailedNode(const PruneFailedNodeFn& prune,
                                                     std::string_view config,
                                                     std::string_view line);

}  // namespace ql
