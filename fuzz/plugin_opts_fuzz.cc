// Plugin options "a=b;c=d" with backslash escapes: any text gives values
// that, written back escaped, read back the same; options put together from
// names, values and flags give exactly the values of each name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "clients/core/helper/config/option_rules.h"

namespace {

// Puts a backslash before each separator and each backslash, so "a;b\" becomes "a\;b\\". Were the
// backslash itself left bare, one at the end of a value would escape the ';' that joins the next
// option.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ';' || c == '=' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void checkAnyText(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(16);
  std::string opts = in.ConsumeRemainingBytesAsString();
  std::vector<std::string> values = ql::pluginOptions(opts, name);
  // An upper bound only: escaped semicolons are counted too, so "a=b\;c" allows two values.
  size_t entries = 1;
  for (char c : opts) entries += c == ';';
  if (values.size() > entries) std::abort();
  std::string again;
  for (const std::string& v : values) {
    // Once an entry is written `again` holds at least its "=", so even an empty name and value get
    // their separator.
    if (!again.empty()) again += ';';
    again += escape(name) + "=" + escape(v);
  }
  if (ql::pluginOptions(again, name) != values) std::abort();
}

struct Option {
  std::string name;
  bool flag;  // written without "=": it has no value
  std::string value;
};

void checkBuilt(FuzzedDataProvider& in) {
  std::vector<Option> opts;
  std::string joined;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n) {
    Option o;
    // The fixed name makes repeats likely, which tests that one name's values all come back in
    // order.
    o.name = in.ConsumeBool() ? "cert" : in.ConsumeRandomLengthString(8);
    o.flag = in.ConsumeBool();
    if (!o.flag) o.value = in.ConsumeRandomLengthString(32);
    // Asks `opts`, not `joined`: a flag with an empty name writes nothing, yet still counts as an
    // entry.
    if (!opts.empty()) joined += ';';
    joined += escape(o.name);
    if (!o.flag) joined += "=" + escape(o.value);
    opts.push_back(std::move(o));
  }
  std::vector<std::string> names{"cert", in.ConsumeRandomLengthString(8)};
  for (const Option& o : opts) names.push_back(o.name);
  for (const std::string& name : names) {
    std::vector<std::string> want;
    for (const Option& o : opts) {
      // "cert=a;cert;cert=" must give "a" and an empty value.
      if (o.name == name && !o.flag) want.push_back(o.value);
    }
    if (ql::pluginOptions(joined, name) != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    checkBuilt(in);
  } else {
    checkAnyText(in);
  }
  return 0;
}
