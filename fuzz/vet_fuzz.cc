// Configuration vetting: vetting its own output changes nothing, and that
// output is byte for byte what the general JSON encoder writes for it; the
// option names judged object by object as the tree is built pass exactly
// what the validation in document order passes. The text written is the
// one form the kernel reads only one way: read again, it nests within the
// limit, holds no null member and no name outside the kernel's spelling
// (but in the maps whose names are data), and the same options are judged
// in it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/core/helper/config/canonical.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/sanitize.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/testing/json_value.h"

namespace {

struct Dirs {
  std::vector<std::string> allowed;
  std::string run;
};

// Path confinement resolves paths on disk, so the allowed folder is real.
const Dirs& fuzzDirs() {
  static const Dirs d = [] {
    char tmpl[] = "/tmp/vet_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string data = tmpl;
    std::string run = data + "/run";
    if (mkdir(run.c_str(), 0755) != 0) std::abort();
    static std::string cleanup[2] = {run, data};
    std::atexit([] {
      for (const std::string& dir : cleanup) rmdir(dir.c_str());
    });
    return Dirs{{data}, run};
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

// The pointers of `judged` under which names are data.
bool underFreeNames(const std::string& at, const std::vector<ql::JudgedOption>& judged) {
  for (const ql::JudgedOption& j : judged) {
    bool dataNames = j.rule == "FreeMap" || j.rule == "RelayMap" || j.rule == "ChildOptions";
    if (dataNames && at.size() > j.pointer.size() && at.starts_with(j.pointer) && at[j.pointer.size()] == '/') {
      return true;
    }
  }
  return false;
}

// No null member and every name spelt as an option, outside the maps of
// free names; `at` is the pointer of `n`, built as judgedOptions builds it.
void checkSpelt(const ql::config::Node& n, const std::string& at, const std::vector<ql::JudgedOption>& judged) {
  if (n.isArray()) {
    for (size_t i = 0; i < n.size; i++) checkSpelt(n.items[i], at + "/" + std::to_string(i), judged);
    return;
  }
  if (!n.isObject()) return;
  bool data = underFreeNames(at + "/x", judged);
  for (const ql::config::Member& m : n.fields()) {
    std::string here = at + "/";
    for (char c : m.key()) here += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    if (!data) {
      if (m.value.kind == ql::config::Kind::Null) std::abort();
      if (ql::optionSpelling(m.key()) != std::string(m.key())) std::abort();
    }
    checkSpelt(m.value, here, judged);
  }
}

// `written` read again: what was judged in the vetted tree is what stands
// in the text.
void checkFixedPoint(std::string_view config, const std::string& written, const Dirs& d) {
  ql::Result<ql::config::Tree> vetted = ql::vetConfig(config, d.allowed, d.run);
  if (!vetted.ok()) std::abort();
  ql::config::TokenReader reader(written);  // within the limit
  ql::config::TreeBuilder builder(reader.storage());
  if (!reader.readValue(builder).ok()) std::abort();
  ql::config::Tree tree = builder.take();
  std::vector<ql::JudgedOption> judged = ql::judgedOptions(tree.root);
  if (ql::judgedOptions(vetted->root) != judged) std::abort();
  checkSpelt(tree.root, "", judged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Dirs& d = fuzzDirs();
  std::string_view config(reinterpret_cast<const char*>(data), size);
  checkNamesBothWays(config);
  ql::Result<std::string> once = ql::sanitizeConfig(config, d.allowed, d.run);
  if (!once.ok()) return 0;
  ql::Result<std::string> twice = ql::sanitizeConfig(*once, d.allowed, d.run);
  if (!twice.ok() || *twice != *once) std::abort();
  checkFixedPoint(config, *once, d);
  ql::Result<ql::json::Value> tree = ql::json::parse(*once);
  if (!tree.ok()) std::abort();
  ql::json::EncodeOptions o;
  o.indent = 2;
  o.numbers = ql::json::Numbers::Float64;
  if (ql::json::encode(*tree, o) != *once) std::abort();
  return 0;
}
