// Linked only into quorlex-helper-testing, the daemon the end-to-end tests
// run when they need the helper's time limits short: a hung tool would
// otherwise cost every such test 20 s. The product's limits are constants.
//
// QL_TEST_LIMITS="name=MS,..." with the names below; others are ignored.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/timelimits.h"

namespace {

std::chrono::milliseconds* field(ql::TimeLimits& l, std::string_view name) {
  struct Entry {
    std::string_view name;
    std::chrono::milliseconds ql::TimeLimits::*member;
  };
  static constexpr Entry kFields[] = {
      {"networksetup", &ql::TimeLimits::networksetup},
      {"scutil", &ql::TimeLimits::scutil},
      {"tool", &ql::TimeLimits::otherTool},
      {"toolGrace", &ql::TimeLimits::toolGrace},
      {"check", &ql::TimeLimits::kernelCheck},
      {"version", &ql::TimeLimits::kernelVersion},
      {"started", &ql::TimeLimits::kernelStarted},
      {"kernelGrace", &ql::TimeLimits::kernelGrace},
      {"wrapUp", &ql::TimeLimits::shutdownWrapUp},
      {"restore", &ql::TimeLimits::shutdownRestore},
      {"kernel", &ql::TimeLimits::shutdownKernel},
      {"lockWait", &ql::TimeLimits::dataDirLock},
      {"networkPoll", &ql::TimeLimits::networkPoll},
  };
  for (const Entry& e : kFields) {
    if (e.name == name) return &(l.*e.member);
  }
  return nullptr;
}

// Runs before main, while no thread exists yet.
const bool gApplied = [] {
  const char* spec = std::getenv("QL_TEST_LIMITS");
  if (spec == nullptr) return false;
  ql::TimeLimits limits;
  std::string_view rest = spec;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto* f = field(limits, item.substr(0, eq))) {
      *f = std::chrono::milliseconds(std::atoll(std::string(item.substr(eq + 1)).c_str()));
    }
  }
  ql::replaceTimeLimits(limits);
  return true;
}();

}  // namespace
