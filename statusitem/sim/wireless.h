// The simulated Wi-Fi interface and location services. Tests set their
// states; the platform layer reads them on any thread. Location managers,
// like CoreLocation's, are main-thread objects.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ql::statusitem::sim {

struct WifiState {
  bool present = true;   // the Mac has a Wi-Fi interface
  bool powerOn = true;
  std::u16string ssid;   // empty: none reported
  bool hasChannel = false;
  long rssi = 0;         // 0 while not associated
};

struct LocationDelegate {
  int authorizationChanges = 0;  // callbacks delivered to it
};

struct LocationManager {
  LocationDelegate* delegate = nullptr;
  int whenInUseRequests = 0;
};

class Wireless {
 public:
  static Wireless& shared();  // never destroyed

  // Any thread.
  void setWifi(WifiState state);
  WifiState wifi() const;
  void setLocationServicesEnabled(bool on);
  bool locationServicesEnabled() const;
  void setAuthorizationStatus(int status);
  int authorizationStatus() const;
  // The status the user picks when the permission prompt shows (it shows
  // only while the status is 0); nullopt leaves the prompt unanswered.
  void setPromptAnswer(std::optional<int> status);

  // Main thread.
  LocationManager* newManager();
  LocationDelegate* newDelegate();
  // Shows the prompt when the status is not determined; an answer changes
  // the status and is reported to the manager's delegate.
  void requestWhenInUse(LocationManager* manager);
  // Inspection, main thread.
  const std::vector<LocationManager*>& managers() const { return managers_; }
  int delegatesMade() const { return delegatesMade_; }
  int promptsShown() const { return promptsShown_; }

 private:
  Wireless() = default;

  mutable std::mutex mu_;
  WifiState wifi_;                     // guarded by mu_
  bool servicesEnabled_ = true;        // guarded by mu_
  int status_ = 0;                     // guarded by mu_
  std::optional<int> promptAnswer_;    // guarded by mu_
  // Main-thread state; never freed.
  std::vector<LocationManager*> managers_;
  int delegatesMade_ = 0;
  int promptsShown_ = 0;
};

}  // namespace ql::statusitem::sim
