// The strict address reader and the vetting's address judgements: any text
// the reader takes has a canonical form that reads back as the same address
// and is a fixed point, the zone kept beside it; a prefix it takes is an
// address the reader takes with a length that fits; a loopback address is
// one the reader takes without a zone and one that reaches this machine;
// whether a host reaches this machine changes neither with the case of its
// letters nor with brackets put around a host that has none.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "clients/core/helper/config/address.h"
#include "common/ipaddr.h"

namespace {

void checkCanonical(std::string_view text) {
  std::optional<ql::IPAddr> a = ql::parseIP(text);
  if (!a) return;
  std::string canon = ql::formatIP(*a);
  std::optional<ql::IPAddr> back = ql::parseIP(a->zone.empty() ? canon : canon + "%" + a->zone);
  if (!back || back->is4 != a->is4 || back->bytes != a->bytes || back->zone != a->zone) std::abort();
  if (ql::formatIP(*back) != canon) std::abort();
}

void checkPrefix(std::string_view text) {
  std::optional<ql::IPPrefix> p = ql::parsePrefix(text);
  if (!p) return;
  std::optional<ql::IPAddr> a = ql::parseIP(text.substr(0, text.rfind('/')));
  if (!a || !a->zone.empty() || a->bytes != p->addr.bytes || p->bits > (a->is4 ? 32 : 128)) std::abort();
}

void checkJudgements(std::string_view text) {
  bool reaches = ql::reachesThisMachine(text);
  if (ql::loopbackIP(text)) {
    std::optional<ql::IPAddr> a = ql::parseIP(text);
    if (!a || !a->zone.empty() || !reaches) std::abort();
  }
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (ql::reachesThisMachine(upper) != reaches) std::abort();
  bool bracketable = !text.empty() && !text.starts_with('[');
  if (bracketable && ql::reachesThisMachine("[" + std::string(text) + "]") != reaches) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCanonical(text);
  checkPrefix(text);
  checkJudgements(text);
  return 0;
}
