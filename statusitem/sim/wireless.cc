/*
 * Holds the Wi-Fi and location states that tests set and the platform layer reads, each copied in
 * or out under one mutex. Setting the authorisation status directly notifies no delegate; only an
 * answered prompt in requestWhenInUse does.
 */
#include "statusitem/sim/wireless.h"

#include <utility>

namespace ql::statusitem::sim {

Wireless& Wireless::shared() {
  static Wireless* wireless = new Wireless();
  return *wireless;
}

void Wireless::setWifi(WifiState state) {
  std::lock_guard lock(mu_);
  wifi_ = std::move(state);
}

WifiState Wireless::wifi() const {
  std::lock_guard lock(mu_);
  return wifi_;
}

void Wireless::setLocationServicesEnabled(bool on) {
  std::lock_guard lock(mu_);
  servicesEnabled_ = on;
}

bool Wireless::locationServicesEnabled() const {
  std::lock_guard lock(mu_);
  return servicesEnabled_;
}

void Wireless::setAuthorizationStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

int Wireless::authorizationStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Wireless::setPromptAnswer(std::optional<int> status) {
  std::lock_guard lock(mu_);
  promptAnswer_ = status;
}

LocationManager* Wireless::newManager() {
  managers_.push_back(new LocationManager());
  return managers_.back();
}

LocationDelegate* Wireless::newDelegate() {
  ++delegatesMade_;
  return new LocationDelegate();
}

// Requests are counted even when no prompt shows. With status 0 and a planned answer of 3, the
// first call shows a prompt, sets the status to 3 and notifies the delegate; a second call stops
// at the status check.
void Wireless::requestWhenInUse(LocationManager* manager) {
  ++manager->whenInUseRequests;
  {
    std::lock_guard lock(mu_);
    // CoreLocation prompts only while the user has not decided yet.
    if (status_ != 0) return;
    ++promptsShown_;
    // Unanswered, the status stays 0, so the next request prompts again.
    if (!promptAnswer_) return;
    status_ = *promptAnswer_;
  }
  if (manager->delegate != nullptr) ++manager->delegate->authorizationChanges;
}

}  // namespace ql::statusitem::sim
