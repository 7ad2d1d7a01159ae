// The JSON reader and encoder: whatever the reader accepts, encoding it,
// reading that and encoding again gives the same text, and every number is
// written so that it reads back as the same double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/json_value.h"

namespace {

using ql::json::Value;

void checkNumbers(const Value& root) {
  std::vector<const Value*> work{&root};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (v->type() == ql::json::Type::Number) {
      double d = v->asDouble();
      std::string text = ql::json::formatNumber(d);
      if (std::strtod(text.c_str(), nullptr) != d && !std::isnan(d)) std::abort();
    }
    for (const Value& c : v->items()) work.push_back(&c);
    for (const ql::json::Member& m : v->members()) work.push_back(&m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ql::Result<Value> v = ql::json::parse(text);
  if (!v.ok()) return 0;
  checkNumbers(*v);
  for (ql::json::Numbers numbers : {ql::json::Numbers::Literal, ql::json::Numbers::Float64}) {
    ql::json::EncodeOptions o;
    o.numbers = numbers;
    o.indent = numbers == ql::json::Numbers::Float64 ? 2 : 0;
    std::string once = ql::json::encode(*v, o);
    ql::Result<Value> again = ql::json::parse(once);
    if (!again.ok()) std::abort();
    if (ql::json::encode(*again, o) != once) std::abort();
  }
  return 0;
}
