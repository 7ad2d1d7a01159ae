#include "clients/core/helper/service/startplan.h"

#include <unistd.h>

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/sysdns/network.h"
#include "common/fileutil.h"
#include "common/sha256.h"

namespace ql {
namespace {

std::string digestOf(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.hexDigest();
}

// Assigning an empty string would keep the old buffer (libstdc++ copies a
// short string into the capacity it has); swapping hands it back.
void release(std::string& text) { std::string().swap(text); }

}  // namespace

Result<std::string> StartPlan::forKernel(const std::vector<std::string>& networkDNS) const {
  if (keptPath_.empty()) {
    // Dropped by setAside: no reload can need it.
    if (config.empty()) return Error{"vetted configuration not kept"};
    return localServers.rewrite(config, networkDNS);
  }
  // The places and the decision to reload were worked out on the vetted
  // text; any other bytes could hold anything, so they are never run.
  const std::string where = "vetted configuration " + keptPath_ + ": ";
  OwnFile kept = readOwnFile(keptPath_, static_cast<int64_t>(keptSize_));
  switch (kept.state) {
    case OwnFile::State::absent:
      return Error{where + "gone"};
    case OwnFile::State::unreadable:
      if (kept.why.rfind("larger than ", 0) == 0) return Error{where + "changed since the start"};
      return Error{where + kept.why};
    case OwnFile::State::read:
      break;
  }
  if (kept.data.size() != keptSize_ || digestOf(kept.data) != keptDigest_) {
    return Error{where + "changed since the start"};
  }
  return localServers.rewrite(kept.data, networkDNS);
}

Status StartPlan::setAside(const std::string& path) {
  if (!keptPath_.empty()) return Status();
  if (!localDNS) {
    // Never rewritten, so never read again; a file of an earlier start goes.
    release(config);
    localServers = LocalDNSSpans();
    unlink(path.c_str());
    return Status();
  }
  Status written = writeFile(path, config, 0600);
  if (!written.ok()) return written;
  keptSize_ = config.size();
  keptDigest_ = digestOf(config);
  keptPath_ = path;
  release(config);
  return Status();
}

void StartPlan::end() {
  if (!keptPath_.empty()) unlink(keptPath_.c_str());
  release(config);
  localServers = LocalDNSSpans();
  inForce_ = false;
  keptPath_.clear();
  keptSize_ = 0;
  keptDigest_.clear();
}

const qlclient::GoogleCnSetup& StartPlan::googleCnFor(const std::vector<std::string>& networkDNS) const {
  return usableDNS(networkDNS, "").empty() ? googleCn : googleCnFilled;
}

Result<StartPlan> planStart(std::string_view sent, const std::string& dataDir,
                            const std::string& runDir) {
  Result<config::Tree> vetted = vetConfig(sent, {dataDir}, runDir);
  if (!vetted.ok()) return vetted.error();
  return StartPlan::fromTree(std::move(*vetted), sent.size());
}

Result<StartPlan> planStart(std::string&& sent, const std::string& dataDir,
                            const std::string& runDir) {
  Result<config::Tree> vetted = vetConfig(sent, {dataDir}, runDir);
  // The tree holds its own copy of every text it names.
  const size_t size = sent.size();
  release(sent);
  if (!vetted.ok()) return vetted.error();
  return StartPlan::fromTree(std::move(*vetted), size);
}

Result<StartPlan> StartPlan::fromTree(config::Tree tree, size_t sizeHint) {
  Result<std::string> tun = tunDNSAddress(tree.root);
  if (!tun.ok()) return tun.error();
  StartPlan plan;
  plan.localDNS = hasLocalDNS(tree.root);
  plan.localServers = LocalDNSSpans(tree.root);
  plan.config = plan.localServers.encode(tree.root, sizeHint);
  plan.googleCn = qlclient::googleCnPortsOf(tree.root);
  plan.googleCnFilled = plan.googleCn;
  // Which addresses fill the servers makes no difference to the ports, so
  // one from the documentation range stands in for them. The tree is not
  // needed after this.
  if (plan.localDNS && rewriteLocalDNS(tree, {"192.0.2.1"})) {
    plan.googleCnFilled = qlclient::googleCnPortsOf(tree.root);
  }
  // Held until the start takes effect: no slack. The tree, twice the text's
  // size, goes first, so that the copy the shrink makes is never held with it.
  tree = config::Tree();
  plan.config.shrink_to_fit();
  plan.tunDNS = std::move(*tun);
  plan.inForce_ = true;
  return plan;
}

}  // namespace ql
