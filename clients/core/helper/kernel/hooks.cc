#include "clients/core/helper/kernel/hooks.h"

namespace ql {

std::optional<qlclient::PrunedConfig> pruneFailedNode(const PruneFailedNodeFn& prune,
                                                     std::string_view config,
                                                     std::string_view line) {
  if (!prune) return std::nullopt;
  Result<qlclient::PrunedConfig> out = prune(config, line);
  if (!out.ok() || out->config.empty() || out->skipped.empty()) return std::nullopt;
  return std::move(*out);
}

}  // namespace ql
