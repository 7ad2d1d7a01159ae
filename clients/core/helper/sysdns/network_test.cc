/*
 * Feeds usableDNS lists of address texts and compares the whole result, order included.
 */
#include "clients/core/helper/sysdns/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kTun = "172.19.0.2";

TEST(UsableDNS, CleansOrdersAndExcludes) {
  struct Case {
    const char* name;
    Strings in;
    const char* exclude;
    Strings want;
  };
  const Case cases[] = {
      {"mixed", {"2001:db8::1", "192.0.2.1", "192.0.2.1", "fe80::1%en0", "0.0.0.0"}, "",
       {"192.0.2.1", "2001:db8::1"}},
      {"canonical", {"2001:0DB8:0:0:0:0:0:1", " 192.0.2.1\t", "2001:db8::1"}, "",
       {"192.0.2.1", "2001:db8::1"}},
      {"exclude everywhere", {kTun, "192.0.2.1", " 172.19.0.2 "}, kTun, {"192.0.2.1"}},
      {"exclude is compared canonically", {"2001:DB8::0:1"}, "2001:db8::1", {}},
      {"empty exclude drops nothing", {kTun}, "", {kTun}},
      {"unspecified", {"::", "0:0::0", "0.0.0.0"}, "", {}},
      {"garbage", {"", "dns.example", "192.0.2.01", "1.2.3.4%en0", "There aren't any"}, "", {}},
      {"classes kept", {"127.0.0.1", "fe80::1", "224.0.0.251", "10.0.0.1"}, "",
       {"127.0.0.1", "224.0.0.251", "10.0.0.1", "fe80::1"}},
      {"mapped counts as IPv6", {"::ffff:192.0.2.1", "192.0.2.1", "::FFFF:c000:201"}, "",
       {"192.0.2.1", "::ffff:192.0.2.1"}},
      {"unicode white space", {"\u00a0192.0.2.7\u3000"}, "", {"192.0.2.7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(usableDNS(c.in, c.exclude), c.want) << c.name;
}

}  // namespace
}  // namespace ql
