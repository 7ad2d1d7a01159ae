/*
 * Turns raw address texts into a canonical DNS list: one pass filters them into two lists by
 * family, which are joined at the end with IPv4 in front.
 */
#include "clients/core/helper/sysdns/network.h"

#include <algorithm>
#include <iterator>

#include "common/ipaddr.h"
#include "common/unicode.h"

namespace ql {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<std::string> usableDNS(const std::vector<std::string>& list, std::string_view exclude) {
  std::vector<std::string> v4, v6;
  for (const std::string& text : list) {
    std::optional<IPAddr> addr = parseIP(trimSpace(text));
    if (!addr || !addr->zone.empty() || isUnspecified(*addr)) continue;
    std::string canon = formatIP(*addr);
    // `exclude` is compared as text with the canonical form, so it must be canonical itself;
    // "2001:DB8::1" would exclude nothing.
    if (canon == exclude) continue;
    std::vector<std::string>& part = addr->is4 ? v4 : v6;
    if (!contains(part, canon)) part.push_back(std::move(canon));
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

}  // namespace ql
