// The network watcher: a changed network DNS list reloads the kernel, new
// services get the override, and a backup without a kernel is finished.
#include <thread>

#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/memory.h"
#include "clients/core/helper/sysdns/dns.h"
#include "clients/core/helper/sysdns/dnsconfig.h"
#include "clients/core/helper/sysdns/network.h"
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
  const std::string run = runDir();
  std::lock_guard<std::mutex> lock(mu_);
  if (config_.empty() || !kernel_.running()) {
    if (!kernel_.running() && dnsBackupPending(run)) restoreDNS(*deps_.runner, run);
    return;
  }
  NetworkSnapshot net = readNetwork(*deps_.runner, run, tunDNS_, primary_);
  primary_ = std::move(net.primary);
  if (localDNS_ && !net.dns.empty() && net.dns != networkDNS_) {
    reloadFor(net.dns);
    // The rewrite and the reload's check used as much as a start.
    releaseMemory();
  }
  if (!net.services.empty() && net.services != services_) {
    Status s = overrideDNS(*deps_.runner, run, tunDNS_);
    if (!s.ok()) logLine("set system DNS for new services: " + s.message());
    services_ = net.services;
  }
}

// The kernel reloaded with the "local" DNS servers filled from `dns`; a
// configuration that no longer parses is skipped silently.
void Helper::reloadFor(const std::vector<std::string>& dns) {
  Result<std::string> forKernel = rewriteLocalDNS(config_, dns);
  if (!forKernel.ok()) return;
  logLine("network DNS " + quoteList(networkDNS_) + " -> " + quoteList(dns) + ", reloading");
  Result<std::vector<std::string>> reloaded = kernel_.start(*forKernel);
  if (!reloaded.ok()) {
    logLine("reload: " + reloaded.message());
  } else {
    networkDNS_ = dns;
  }
}

}  // namespace ql
