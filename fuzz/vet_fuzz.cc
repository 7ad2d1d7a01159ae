// Configuration vetting: vetting its own output changes nothing, and that
// output is byte for byte what the general JSON encoder writes for it; the
// option names judged object by object as the tree is built pass exactly
// what the validation in document order passes.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/sanitize.h"
#include "common/json.h"

namespace {

struct dirs {
  std::vector<std::string> allowed;
  std::string run;
};

// Path confinement resolves paths on disk, so the allowed folder is real.
const dirs& fuzzDirs() {
  static const dirs d = [] {
    char tmpl[] = "/tmp/vet_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string data = tmpl;
    std::string run = data + "/run";
    if (mkdir(run.c_str(), 0755) != 0) std::abort();
    static std::string cleanup[2] = {run, data};
    std::atexit([] {
      for (const std::string& dir : cleanup) rmdir(dir.c_str());
    });
    return dirs{{data}, run};
  }();
  return d;
}

// Both ways of judging names, each over its own reader of `config`.
void checkNamesBothWays(std::string_view config) {
  ql::config::TokenReader inOrder(config);
  bool valid = ql::validateConfigKeys(inOrder).ok();
  ql::config::TokenReader byObject(config);
  ql::OptionNameCheck names;
  ql::config::TreeBuilder builder(byObject.storage(), &names);
  if (byObject.readValue(builder).ok() != valid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const dirs& d = fuzzDirs();
  std::string_view config(reinterpret_cast<const char*>(data), size);
  checkNamesBothWays(config);
  ql::Result<std::string> once = ql::sanitizeConfig(config, d.allowed, d.run);
  if (!once.ok()) return 0;
  ql::Result<std::string> twice = ql::sanitizeConfig(*once, d.allowed, d.run);
  if (!twice.ok() || *twice != *once) std::abort();
  ql::Result<ql::json::Value> tree = ql::json::parse(*once);
  if (!tree.ok()) std::abort();
  ql::json::EncodeOptions o;
  o.indent = 2;
  o.numbers = ql::json::Numbers::Float64;
  if (ql::json::encode(*tree, o) != *once) std::abort();
  return 0;
}
