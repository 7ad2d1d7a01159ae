// The client-library calls the kernel supervisor makes, injected so the entry
// point wires the real ones (failed-node pruning, the Google CN rewrite) and
// tests substitute fakes, and the two wrappers that interpret their results.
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
  std::function<Result<qlclient::prunedConfig>(std::string_view config, std::string_view line)>
      pruneFailedNode;
  // Starts, restarts or stops the Google CN responder for this configuration.
  std::function<Status(std::string_view config)> applyGoogleCn;
  // Stops the responder if it runs.
  std::function<void()> stopGoogleCn;
};

using PruneFailedNodeFn = decltype(KernelHooks::pruneFailedNode);
using ApplyGoogleCnFn = decltype(KernelHooks::applyGoogleCn);

// Runs `prune` on the configuration and the failed check's last line.
// Missing when there is no `prune`, it fails, or it returns an empty
// configuration or no entries (a step that drops nothing would be repeated
// for ever).
std::optional<qlclient::prunedConfig> pruneFailedNode(const PruneFailedNodeFn& prune,
                                                     std::string_view config,
                                                     std::string_view line);

// Runs `apply` on the final configuration; a failure is logged as
// "google cn rewrite: %v" and otherwise ignored.
void applyGoogleCn(const ApplyGoogleCnFn& apply, std::string_view config);

}  // namespace ql
