#include "clients/core/helper/service/startplan.h"

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/sysdns/network.h"

namespace ql {

Result<std::string> StartPlan::forKernel(const std::vector<std::string>& networkDNS) const {
  return localServers.rewrite(config, networkDNS);
}

const Result<std::optional<qlclient::googleCnPorts>>& StartPlan::googleCn(
    const std::vector<std::string>& networkDNS) const {
  return localServers.empty() || usableDNS(networkDNS, "").empty() ? googleCnAsVetted : googleCnFilled;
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
  plan.googleCnAsVetted = qlclient::googleCnPortsOf(vetted->root);
  // The text is written; the tree is free to take the fill that forKernel
  // makes (any usable address fills the same members).
  plan.googleCnFilled = rewriteLocalDNS(*vetted, {"192.0.2.1"}) ? qlclient::googleCnPortsOf(vetted->root)
                                                                : plan.googleCnAsVetted;
  // Kept for the life of the start: no slack.
  plan.config.shrink_to_fit();
  plan.tunDNS = std::move(*tun);
  return plan;
}

}  // namespace ql
