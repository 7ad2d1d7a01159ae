#include "clients/core/helper/service/network_watch.h"

#include <algorithm>

#include "clients/core/helper/sysdns/network.h"
#include "common/log.h"
#include "common/unicode.h"

namespace ql {

NetworkWatch::NetworkWatch(SystemDNS& dns, KernelControl& kernel) : dns_(dns), kernel_(kernel) {}

void NetworkWatch::started(NetworkSnapshot net) {
  primary_ = std::move(net.primary);
  networkDNS_ = std::move(net.dns);
  services_ = std::move(net.services);
  unparsableFor_.clear();
  failedFor_.clear();
  reapply_.reset();
}

NetworkWatch::Checked NetworkWatch::check(const StartPlan& plan, Clock::time_point now) {
  NetworkSnapshot net = dns_.snapshot(plan.tunDNS, primary_);
  primary_ = net.primary;
  Checked checked;
  if (plan.localDNS && !net.dns.empty() && net.dns != networkDNS_) {
    checked = reloadFor(plan, net.dns, now);
  } else if (!net.dns.empty() && net.dns == networkDNS_ && reloadFailing()) {
    // Back on the network the kernel runs with: nothing is stale any more.
    logLine("network DNS back to " + quoteList(networkDNS_) + "; no reload needed");
    unparsableFor_.clear();
    failedFor_.clear();
  }
  if (!net.services.empty() && net.services != services_) {
    Status s = dns_.override(plan.tunDNS);
    if (!s.ok()) logLine("set system DNS for new services: " + s.message());
    services_ = std::move(net.services);
    return checked;
  }
  reapplyIfTrampled(plan, net, now);
  return checked;
}

// The kernel reloaded with the "local" DNS servers filled from `dns`. A
// reload that failed for this very list waits its turn: what made it fail
// (a full run directory, a configuration the kernel refuses) seldom passes
// within seconds, and each try costs a configuration written and checked.
NetworkWatch::Checked NetworkWatch::reloadFor(const StartPlan& plan,
                                              const std::vector<std::string>& dns,
                                              Clock::time_point now) {
  const bool retry = !failedFor_.empty() && failedFor_ == dns;
  if (retry && now < retryAt_) return {};
  Result<std::string> forKernel = plan.forKernel(dns);
  if (!forKernel.ok()) {
    // Tried again at every check; said once for each list it fails for.
    if (unparsableFor_ != dns) logLine("reload skipped: " + forKernel.message());
    unparsableFor_ = dns;
    return {};
  }
  unparsableFor_.clear();
  if (!retry) {
    logLine("network DNS " + quoteList(networkDNS_) + " -> " + quoteList(dns) + ", reloading");
  }
  Result<qlclient::PrunedConfig> reloaded = kernel_.start(std::move(*forKernel));
  if (!reloaded.ok()) {
    reloadFailed(dns, reloaded.message(), now);
    return {.reloaded = true, .googleCn = std::nullopt};
  }
  if (retry) {
    logf("reload for %s took effect at attempt %d", quoteList(dns).c_str(), failures_ + 1);
  }
  failedFor_.clear();
  networkDNS_ = dns;
  return {.reloaded = true, .googleCn = plan.googleCnFor(dns)};
}

// Said once for each list; the waits double up to kLongestRetry.
void NetworkWatch::reloadFailed(const std::vector<std::string>& dns, const std::string& why,
                                Clock::time_point now) {
  if (failedFor_ != dns) {
    logLine("reload: " + why + "; the kernel keeps the network DNS " + quoteList(networkDNS_) +
            ", retrying");
    failedFor_ = dns;
    failures_ = 0;
    retryWait_ = kFirstRetry;
  } else {
    retryWait_ = std::min<Clock::duration>(retryWait_ * 2, kLongestRetry);
  }
  failures_++;
  retryAt_ = now + retryWait_;
}

// Another program (DHCP renewal, another VPN's agent, a person) changed the
// primary service's manual DNS while our override is in force, and the Mac
// now resolves outside the tunnel. Its manual setting is what networksetup
// wrote for us, so anything else there, from the first check on, was
// written by someone else. The snapshot read it in the same scutil run.
void NetworkWatch::reapplyIfTrampled(const StartPlan& plan, const NetworkSnapshot& net,
                                     Clock::time_point now) {
  // A primary service the override does not cover (not listed by
  // networksetup) was never ours to point back.
  if (!net.primaryOverridden) return;
  if (usableDNS(net.primaryManual, {}) == std::vector<std::string>{plan.tunDNS}) return;
  switch (reapply_.take(now)) {
    case ReapplyBudget::Verdict::givenUp:
      return;
    case ReapplyBudget::Verdict::exhausted:
      logLine("system DNS keeps being changed behind the helper; not pointing it back at " +
              plan.tunDNS + " again until the next start");
      return;
    case ReapplyBudget::Verdict::reapply:
      break;
  }
  logLine("system DNS changed to " + quoteList(net.primaryManual) +
          " behind the helper; pointing it back at " + plan.tunDNS);
  // The backup keeps what each service had before our first override; the
  // trampler's value never replaces it.
  Status s = dns_.override(plan.tunDNS);
  if (!s.ok()) logLine("re-apply system DNS: " + s.message());
}

}  // namespace ql
