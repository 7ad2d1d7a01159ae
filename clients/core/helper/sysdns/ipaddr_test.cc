/*
 * Checks parsing, canonical text, the unspecified addresses and prefixes with tables of literal
 * inputs. In the main table parsing and formatting are tested as a pair: an accepted text must
 * also print in its canonical form, which is what lets address lists be compared as strings.
 */
#include "clients/core/helper/sysdns/ipaddr.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(IPAddr, ParseAndCanonicalForm) {
  struct Case {
    const char* in;
    const char* canon;  // null: does not parse
    bool is4;
    const char* zone;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true, ""},
      {"0.0.0.0", "0.0.0.0", true, ""},
      {"255.255.255.255", "255.255.255.255", true, ""},
      {"192.0.2.01", nullptr, false, ""},
      {"192.0.2.256", nullptr, false, ""},
      {"192.0.2", nullptr, false, ""},
      {"192.0.2.1.5", nullptr, false, ""},
      {"192.0.2.", nullptr, false, ""},
      {"192.0.2.1 ", nullptr, false, ""},
      {" 192.0.2.1", nullptr, false, ""},
      {"0x1.0.0.1", nullptr, false, ""},
      {"", nullptr, false, ""},
      {"192.0.2.1%en0", nullptr, false, ""},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1", false, ""},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false, ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, ""},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, ""},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false, ""},                 // the longer run
      {"::", "::", false, ""},
      {"::1", "::1", false, ""},
      {"1::", "1::", false, ""},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false, ""},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", false, ""},
      {"::192.0.2.1", "::c000:201", false, ""},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", false, ""},
      {"::ffff:192.0.2.01", nullptr, false, ""},
      {"::ffff:192.0.2.1:1", nullptr, false, ""},
      {"fe80::1%en0", "fe80::1", false, "en0"},
      {"fe80::1%en0%x", "fe80::1", false, "en0%x"},
      {"fe80::1%", nullptr, false, ""},
      {"2001:db8::1::2", nullptr, false, ""},
      {"2001:db8:00000::1", nullptr, false, ""},
      {"2001:db8::g", nullptr, false, ""},
      {"1:2:3:4:5:6:7:8:9", nullptr, false, ""},
      {"[::1]", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<IPAddr> a = parseIP(c.in);
    // For a rejected text the is4 and zone columns are only fillers and are not compared.
    if (!c.canon) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(formatIP(*a), c.canon) << c.in;
    EXPECT_EQ(a->is4, c.is4) << c.in;
    EXPECT_EQ(a->zone, c.zone) << c.in;
  }
}

TEST(IPAddr, Unspecified) {
  for (const char* s : {"0.0.0.0", "::", "0:0:0:0:0:0:0:0"}) EXPECT_TRUE(isUnspecified(*parseIP(s))) << s;
  for (const char* s : {"0.0.0.1", "::1", "::ffff:0.0.0.0", "fe80::"}) {
    EXPECT_FALSE(isUnspecified(*parseIP(s))) << s;
  }
}

TEST(IPAddr, Prefix) {
  struct Case {
    const char* in;
    bool ok;
    int bits;
    bool is4;
  };
  // The limit follows the family of the address: 33 is too long for IPv4 and 129 for IPv6, while
  // the mapped address takes 126 because it counts as IPv6. "/24" fails since the empty text
  // before the slash is no address.
  const Case cases[] = {
      {"172.19.0.1/30", true, 30, true},   {"10.0.0.0/0", true, 0, true},
      {"10.0.0.0/32", true, 32, true},     {"10.0.0.0/33", false, 0, false},
      {"10.0.0.0/030", false, 0, false},   {"10.0.0.0/+3", false, 0, false},
      {"10.0.0.0/", false, 0, false},      {"10.0.0.0", false, 0, false},
      {"10.0.0.00/8", false, 0, false},    {"fdfe::1/126", true, 126, false},
      {"::ffff:172.19.0.1/126", true, 126, false},
      {"fe80::1%en0/64", false, 0, false}, {"fdfe::1/129", false, 0, false},
      {"/24", false, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<IPPrefix> p = parsePrefix(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (!p) continue;
    EXPECT_EQ(p->bits, c.bits) << c.in;
    EXPECT_EQ(p->addr.is4, c.is4) << c.in;
  }
  EXPECT_EQ(formatIP(parsePrefix("172.19.0.1/30")->addr), "172.19.0.1");  // not masked
}

}  // namespace
}  // namespace ql
