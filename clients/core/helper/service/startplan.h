// The one path from the configuration the app sends to what the kernel runs:
// vetting, the TUN DNS address, whether "local" DNS servers are present, and
// the DNS rewrite for the kernel. `start` and the network watcher both go
// through it, so a reload can never run a configuration a start would not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/helper/sysdns/dnsconfig.h"
#include "clients/core/qlclient/google_cn.h"
#include "common/error.h"

namespace ql {

// What a start worked out once and every watcher tick reuses: a large
// configuration would otherwise be decoded anew every few seconds.
struct StartPlan {
  std::string config;  // the vetted text, before the DNS rewrite; empty once set aside
  std::string tunDNS;  // where the override points the system
  bool localDNS = false;  // whether a network DNS change calls for a reload
  LocalDNSSpans localServers;  // where `config` holds the servers forKernel fills
  // The Google CN responder's ports as the vetted configuration names
  // them, and as it names them once forKernel has filled its "local"
  // servers (a filled server names no port). Pruning drops only proxy
  // nodes, never a DNS server or an inbound, so the kernel's configuration
  // names what one of these says.
  qlclient::GoogleCnSetup googleCn = std::optional<qlclient::googleCnPorts>();
  qlclient::GoogleCnSetup googleCnFilled = std::optional<qlclient::googleCnPorts>();

  // `config` with its "local" DNS servers filled from `networkDNS`, made
  // from the kept text and places without decoding it again. Once the text
  // is set aside it is read back first; it must then be byte for byte what
  // was set aside, or the error says why it is not ("vetted configuration
  // PATH: " and "gone", "changed since the start", the read's reason), and
  // nothing of it is returned.
  Result<std::string> forKernel(const std::vector<std::string>& networkDNS) const;

  // The responder's ports in forKernel(networkDNS).
  const qlclient::GoogleCnSetup& googleCnFor(const std::vector<std::string>& networkDNS) const;

  // True from planStart until end().
  bool inForce() const { return inForce_; }

  // The start took effect: the text leaves memory, where a large
  // configuration would otherwise stay resident for the whole run. Only a
  // reload needs it again, and only with "local" DNS servers: then it goes
  // to `path` (0600; the run directory is the helper's own), its size and
  // SHA-256 kept to know it again; otherwise it is dropped and `path`
  // removed. When the file cannot be written the text stays in memory and
  // the write's error is returned.
  Status setAside(const std::string& path);

  // The start is no longer in force: the text goes with its memory (a
  // large configuration would otherwise stay held until the next start),
  // and so does the file it was set aside to; the TUN address stays known
  // for the network-dns command.
  void end();

 private:
  friend Result<StartPlan> planStart(std::string_view, const std::string&, const std::string&);
  friend Result<StartPlan> planStart(std::string&&, const std::string&, const std::string&);
  // The rest of the plan from the vetted tree, which goes once read.
  static Result<StartPlan> fromTree(config::Tree tree, size_t sizeHint);

  bool inForce_ = false;
  std::string keptPath_;    // where the text was set aside; empty while held
  size_t keptSize_ = 0;
  std::string keptDigest_;  // SHA-256 of the text, hexadecimal
};

// Vets `sent` for a helper whose data directory is `dataDir` and run
// directory `runDir` and works out the rest of the plan on the vetting's
// tree, so `sent` is read once. The first failure is returned as vetting or
// the TUN address reports it.
Result<StartPlan> planStart(std::string_view sent, const std::string& dataDir,
                            const std::string& runDir);

// As above, and `sent` is freed as soon as the tree is read from it: the
// text, the tree and the encoded text are never held at once.
Result<StartPlan> planStart(std::string&& sent, const std::string& dataDir,
                            const std::string& runDir);

}  // namespace ql
