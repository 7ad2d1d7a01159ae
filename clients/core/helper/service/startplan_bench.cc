// One start and one reload of a configuration, the way the helper reads it,
// for bench/passes.sh to count under callgrind how often the configuration
// text is decoded and encoded whole.
//
//   startplan_bench now|then RELOADS CONFIG DATADIR
//
// runs a start and then RELOADS reloads (each for a changed network DNS).
// "now" is the start path as it is; "then" composes the same steps from the
// calls that take a text, without the facts the vetting keeps: each step
// decodes the text again, the Google CN setup too, on the text the kernel
// is given. "now" takes the setup's ports from the plan.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/service/startplan.h"
#include "clients/core/helper/sysdns/dnsconfig.h"
#include "clients/core/qlclient/google_cn.h"
#include "common/fileutil.h"

namespace ql {
namespace {

// The network DNS of a start and of each reload after it.
std::vector<std::vector<std::string>> networkDNS(int reloads) {
  std::vector<std::vector<std::string>> lists = {{"192.0.2.53"}};
  for (int i = 0; i < reloads; i++) lists.push_back({"192.0.2." + std::to_string(54 + i % 100), "2001:db8::53"});
  return lists;
}

// The setup on the text alone: decoded whole, the ports applied.
Status googleCn(const std::string& forKernel) { return qlclient::ApplyGoogleCnRewrite(forKernel); }

Status now(std::string_view sent, const std::string& dataDir, int reloads) {
  Result<StartPlan> plan = planStart(sent, dataDir, dataDir + "/run");
  if (!plan.ok()) return plan.status();
  for (const std::vector<std::string>& dns : networkDNS(reloads)) {
    Result<std::string> forKernel = plan->forKernel(dns);
    if (!forKernel.ok()) return forKernel.status();
    if (!plan->googleCnFor(dns).ok()) return plan->googleCnFor(dns).status();
  }
  return Status();
}

Status then(std::string_view sent, const std::string& dataDir, int reloads) {
  Result<std::string> vetted = sanitizeConfig(sent, {dataDir}, dataDir + "/run");
  if (!vetted.ok()) return vetted.status();
  Result<std::string> tun = tunDNSAddress(*vetted);
  if (!tun.ok()) return tun.status();
  if (!hasLocalDNS(*vetted)) return Error{"the configuration has no local DNS server"};
  for (const std::vector<std::string>& dns : networkDNS(reloads)) {
    Result<std::string> forKernel = rewriteLocalDNS(*vetted, dns);
    if (!forKernel.ok()) return forKernel.status();
    if (Status s = googleCn(*forKernel); !s.ok()) return s;
  }
  return Status();
}

}  // namespace
}  // namespace ql

int main(int argc, char** argv) {
  std::string_view mode = argc == 5 ? argv[1] : "";
  if (mode != "now" && mode != "then") {
    std::fprintf(stderr, "usage: startplan_bench then|now RELOADS CONFIG DATADIR\n");
    return 2;
  }
  int reloads = std::atoi(argv[2]);
  ql::Result<std::string> config = ql::readFile(argv[3]);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.message().c_str());
    return 1;
  }
  ql::Status s = mode == "then" ? ql::then(*config, argv[4], reloads)
                                : ql::now(*config, argv[4], reloads);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  return 0;
}
