// The network watcher: a changed network DNS list reloads the kernel, new
// services get the override, an override changed behind our back is put
// back, and a backup without a kernel is finished.
#include <chrono>
#include <thread>

#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/memory.h"
#include "clients/core/helper/sysdns/dns.h"
#include "common/log.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr auto kNetworkPoll = std::chrono::seconds(3);

}  // namespace

void Helper::watchNetwork() {
  auto next = std::chrono::steady_clock::now() + kNetworkPoll;
  for (;;) {
    std::this_thread::sleep_until(next);
    checkNetwork();
    // Ticks missed during a long check collapse into one that runs at once;
    // later ones return to the rhythm.
    next += kNetworkPoll;
    auto now = std::chrono::steady_clock::now();
    if (next < now) {
      auto behind = (now - next) / kNetworkPoll + 1;
      next += behind * kNetworkPoll;
      checkNetwork();
    }
  }
}

void Helper::checkNetwork() {
  std::lock_guard<std::mutex> lock(mu_);
  if (plan_.config.empty() || !kernel_->running()) {
    if (!kernel_->running() && dns_.pending()) dns_.restore();
    return;
  }
  NetworkSnapshot net = dns_.snapshot(plan_.tunDNS, primary_);
  // Another primary service's resolvers say nothing about the one we saw.
  if (net.primary != primary_) overrideSeen_ = false;
  primary_ = std::move(net.primary);
  if (plan_.localDNS && !net.dns.empty() && net.dns != networkDNS_) {
    reloadFor(net.dns);
    // The rewrite and the reload's check used as much as a start.
    releaseMemory();
  }
  if (!net.services.empty() && net.services != services_) {
    Status s = dns_.override(plan_.tunDNS);
    if (!s.ok()) logLine("set system DNS for new services: " + s.message());
    services_ = net.services;
    overrideSeen_ = false;
    return;
  }
  reapplyTrampledOverride(net.primaryResolvers);
}

// Another program (or a person) changed the DNS while our override is in
// force, and the Mac now resolves outside the tunnel. The snapshot already
// holds what the system resolves with, so spotting it costs no extra run.
void Helper::reapplyTrampledOverride(const std::vector<std::string>& resolvers) {
  if (resolvers == std::vector<std::string>{plan_.tunDNS}) {
    overrideSeen_ = true;
    return;
  }
  // A store that never reports our address for the service (or not yet)
  // must not make us rewrite every service's settings at every tick.
  if (resolvers.empty() || !overrideSeen_) return;
  switch (reapply_.take(std::chrono::steady_clock::now())) {
    case ReapplyBudget::Verdict::givenUp:
      return;
    case ReapplyBudget::Verdict::exhausted:
      logLine("system DNS keeps being changed behind the helper; not pointing it back at " +
              plan_.tunDNS + " again until the next start");
      return;
    case ReapplyBudget::Verdict::reapply:
      break;
  }
  logLine("system DNS changed to " + quoteList(resolvers) + " behind the helper; pointing it back at " +
          plan_.tunDNS);
  // The backup keeps what each service had before our first override; the
  // trampler's value never replaces it.
  overrideSeen_ = false;
  Status s = dns_.override(plan_.tunDNS);
  if (!s.ok()) logLine("re-apply system DNS: " + s.message());
}

// The kernel reloaded with the "local" DNS servers filled from `dns`; a
// configuration that no longer parses is skipped silently.
void Helper::reloadFor(const std::vector<std::string>& dns) {
  Result<std::string> forKernel = plan_.forKernel(dns);
  if (!forKernel.ok()) return;
  logLine("network DNS " + quoteList(networkDNS_) + " -> " + quoteList(dns) + ", reloading");
  Result<qlclient::prunedConfig> reloaded = kernel_->start(*forKernel);
  if (!reloaded.ok()) {
    logLine("reload: " + reloaded.message());
  } else {
    applyGoogleCn(reloaded->config);
    networkDNS_ = dns;
  }
}

}  // namespace ql
