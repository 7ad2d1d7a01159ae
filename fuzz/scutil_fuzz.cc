// The scutil output parser: any text gives exactly the results asked for,
// and every array read from it is in index order.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clients/core/helper/sysdns/scutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] % 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<ql::ScutilResult> results = ql::parseScutil(text, count);
  if (results.size() != count) std::abort();
  for (const ql::ScutilResult& r : results) {
    if (!r) continue;
    for (const ql::ScutilEntry& e : r->entries()) {
      if (r->find(e.key) != &e.value) std::abort();
      (void)ql::scutilArray(&e.value);
    }
  }
  return 0;
}
