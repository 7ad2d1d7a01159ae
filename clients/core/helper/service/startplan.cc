#include "clients/core/helper/service/startplan.h"

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/sysdns/network.h"

namespace ql {

Result<std::string> StartPlan::forKernel(const std::vector<std::string>& networkDNS) const {
  return localServers.rewrite(config, networkDNS);
}

const qlclient::googleCnSetup& StartPlan::googleCnFor(const std::vector<std::string>& networkDNS) const {
  return usableDNS(networkDNS, "").empty() ? googleCn : googleCnFilled;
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
  plan.googleCn = qlclient::googleCnPortsOf(vetted->root);
  plan.googleCnFilled = plan.googleCn;
  // Which addresses fill the servers makes no difference to the ports, so
  // one from the documentation range stands in for them. The tree is not
  // needed after this.
  if (plan.localDNS && rewriteLocalDNS(*vetted, {"192.0.2.1"})) {
    plan.googleCnFilled = qlclient::googleCnPortsOf(vetted->root);
  }
  // Kept for the life of the start: no slack.
  plan.config.shrink_to_fit();
  plan.tunDNS = std::move(*tun);
  return plan;
}

}  // namespace ql
