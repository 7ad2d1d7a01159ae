#include "clients/core/helper/service/startplan.h"

#include "clients/core/helper/config/sanitize.h"

namespace ql {

Result<std::string> StartPlan::forKernel(const std::vector<std::string>& networkDNS) const {
  return localServers.rewrite(config, networkDNS);
}

Result<StartPlan> planStart(std::string_view sent, const std::string& dataDir,
                            const std::string& runDir) {
  Result<config::Tree> vetted = vetConfig(sent, {dataDir}, runDir);
  if (!vetted.ok()) return vetted.error();
  Result<std::string> tun = tunDNSAddress(vetted->root);
  if (!tun.ok()) return tun.error();
  StartPlan plan;
  plan.localDNS = hasLocalDNS(vetted->root);
  plan.localServers = LocalDNSSpans(vetted->root);
  plan.config = plan.localServers.encode(vetted->root, sent.size());
  // Kept for the life of the start: no slack.
  plan.config.shrink_to_fit();
  plan.tunDNS = std::move(*tun);
  return plan;
}

}  // namespace ql
