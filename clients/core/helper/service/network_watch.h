// What the network watcher remembers between checks and what it decides at
// each: a changed network DNS list reloads the kernel, a changed service
// order re-applies the override to the new services, and an override that
// another program changed behind our back is pointed back, at most
// ReapplyBudget::kPerMinute times a minute. The time comes in with each
// check, so every decision is tested without waiting.
//
// Not thread-safe: the helper's watch is GUARDED_BY its `mu_`, the same lock
// that guards the SystemDNS and the kernel it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/helper/kernel/kernel.h"
#include "clients/core/helper/service/reapply.h"
#include "clients/core/helper/service/startplan.h"
#include "clients/core/helper/sysdns/system_dns.h"

namespace ql {

class NetworkWatch {
 public:
  using Clock = ReapplyBudget::Clock;

  // `dns` and `kernel` must outlive the watch.
  NetworkWatch(SystemDNS& dns, KernelControl& kernel);

  // The primary service the last snapshot saw: a guess that lets the next
  // snapshot read it in one scutil run.
  const std::string& primary() const { return primary_; }

  // A start took effect with what `net` saw: the kernel runs with its DNS
  // and the override covers its services. The re-apply budget is whole
  // again.
  void started(NetworkSnapshot net);

  // What one check did.
  struct Checked {
    // It reloaded the kernel, or tried to, and so used as much memory as a
    // start.
    bool reloaded = false;
    // After a reload that took effect: what the configuration the kernel
    // now runs asks of the Google CN responder.
    std::optional<qlclient::GoogleCnSetup> googleCn;
  };

  // One check while `plan` is in force and the kernel runs, at `now`.
  // Failures are logged.
  Checked check(const StartPlan& plan, Clock::time_point now);

  // True when the override kept being changed behind our back and the
  // watch stopped pointing it back until the next start.
  bool givenUp() const { return reapply_.givenUp(); }

  // True while the kernel runs with the network DNS of an earlier network:
  // the reload for the network's current list failed (no room for the
  // configuration in the run directory, say) or could not be made, and is
  // being retried. False again once a reload takes effect, the network is
  // back on the list the kernel runs with, or a start renews the watch.
  bool reloadFailing() const { return !failedFor_.empty() || !unparsableFor_.empty(); }

  // The first wait before a failed reload is tried again, and the longest:
  // the wait doubles from one to the other.
  static constexpr std::chrono::seconds kFirstRetry{3};
  static constexpr std::chrono::seconds kLongestRetry{60};

 private:
  Checked reloadFor(const StartPlan& plan, const std::vector<std::string>& dns,
                    Clock::time_point now);
  void reloadFailed(const std::vector<std::string>& dns, const std::string& why,
                    Clock::time_point now);
  void reapplyIfTrampled(const StartPlan& plan, const NetworkSnapshot& net,
                         Clock::time_point now);

  SystemDNS& dns_;
  KernelControl& kernel_;
  std::string primary_;
  // The network DNS list the kernel's configuration was last built from.
  std::vector<std::string> networkDNS_;
  // The service order at the last start or override.
  std::vector<std::string> services_;
  // The list a rewrite last failed for, so that one failure is logged once.
  std::vector<std::string> unparsableFor_;
  // The list the last reload failed for (empty: none failed), how many
  // times (counted anew for each list), and when it is tried again;
  // retried quietly, the wait doubling.
  std::vector<std::string> failedFor_;
  int failures_ = 0;
  Clock::duration retryWait_{};
  Clock::time_point retryAt_{};
  ReapplyBudget reapply_;
};

}  // namespace ql
