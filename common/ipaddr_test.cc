#include "common/ipaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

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
    if (!c.canon) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(formatIP(*a), c.canon) << c.in;
    EXPECT_EQ(a->is4, c.is4) << c.in;
    EXPECT_EQ(a->zone, c.zone) << c.in;
  }
  // A NUL would end the text for the C calls that read or are given it.
  for (std::string_view nul : {std::string_view("::1\0x", 5), std::string_view("192.0.2.1\0", 10),
                               std::string_view("fe80::1%en\0", 11)}) {
    EXPECT_FALSE(parseIP(nul).has_value()) << nul.substr(0, nul.find('\0'));
  }
}

// Random addresses, in their canonical form or written out in full with
// leading zeros and mixed case, read back as the same address, and their
// canonical form is a fixed point.
TEST(IPAddr, GeneratedTextsReadBackAsTheSameAddress) {
  std::mt19937 rng(20270105);
  for (int round = 0; round < 5000; round++) {
    IPAddr a;
    a.is4 = rng() % 4 == 0;
    // Half the IPv6 groups zero, so that zero runs of every length and place come up.
    for (size_t i = 0; i < (a.is4 ? 4u : 16u); i += a.is4 ? 1 : 2) {
      uint32_t v = a.is4 || rng() % 2 ? rng() : 0;
      a.bytes[i] = static_cast<uint8_t>(v);
      if (!a.is4) a.bytes[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (!a.is4 && rng() % 4 == 0) {  // mapped
      std::fill_n(a.bytes.begin(), 10, 0);
      a.bytes[10] = a.bytes[11] = 0xff;
    }
    std::string canon = formatIP(a);
    std::string text = canon;
    if (!a.is4 && rng() % 2) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%02X%02X:%02x%02x:%X:%x:%04x:%X:%02x%02x:%04X", a.bytes[0], a.bytes[1],
                    a.bytes[2], a.bytes[3], a.bytes[4] << 8 | a.bytes[5], a.bytes[6] << 8 | a.bytes[7],
                    a.bytes[8] << 8 | a.bytes[9], a.bytes[10] << 8 | a.bytes[11], a.bytes[12], a.bytes[13],
                    a.bytes[14] << 8 | a.bytes[15]);
      text = buf;
    }
    std::optional<IPAddr> back = parseIP(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->is4, a.is4) << text;
    EXPECT_EQ(back->bytes, a.bytes) << text;
    EXPECT_EQ(formatIP(*back), canon) << text;
    ASSERT_TRUE(parseIP(canon).has_value()) << canon;
    EXPECT_EQ(formatIP(*parseIP(canon)), canon);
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
