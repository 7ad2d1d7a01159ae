#include "clients/core/helper/config/address.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(ReachesThisMachine, Hosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LocalHost.", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"127.1", true},        // the resolver's short forms
      {"0x7f000001", true},
      {"2130706433", true},
      {"017700000001", true},
      {"0.0.0.0", true},      // connecting to "any" reaches this machine
      {"0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"fe80::1%lo0", false},
      {"::1%lo0", true},
      {"example.com", false},
      {"localhost.example.com", false},
      {"notlocalhost", false},
      {"8.8.8.8", false},
      {"128.0.0.1", false},
      {"2001:db8::1", false},
      {"::2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reachesThisMachine(c.host), c.local) << c.host;
}

TEST(SplitURL, PartsAsTheKernelSeesThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://example.com/x", "https", "example.com", "/x"},
      {"HTTP://Example.com:8080", "http", "Example.com", ""},
      {"http://user:pw@127.0.0.1:80/a?b#c", "http", "127.0.0.1", "/a"},
      {"http://a@b@[::1]:9090/", "http", "::1", "/"},
      {"http://%6c%6fcalhost/", "http", "localhost", "/"},
      {"http:///x", "http", "", "/x"},
      {"http:example.com", "http", "", ""},  // opaque: no host at all
      {"file:///", "file", "", "/"},
      {"file:///%65tc/x", "file", "", "/etc/x"},
      {"File://host/var/www", "file", "host", "/var/www"},
      {"file:/etc", "file", "", "/etc"},
      {"file:relative", "file", "", ""},
      {"file:///a#/../../etc", "file", "", "/a"},
      {"file:///a?/../etc", "file", "", "/a"},
  };
  for (const Case& c : cases) {
    auto p = splitURL(c.url);
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.message();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
  }
  for (const char* bad : {"", "://x", "1http://x", " http://x", "/etc", "http://%zz/", "file:///%2"}) {
    EXPECT_FALSE(splitURL(bad).ok()) << bad;
  }
}

TEST(LoopbackIP, StrictForms) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackIP(yes)) << yes;
  for (const char* no : {"", "localhost", "127.1", "0.0.0.0", "::", "::1%lo0", "10.0.0.1"}) {
    EXPECT_FALSE(loopbackIP(no)) << no;
  }
  EXPECT_FALSE(loopbackIP(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace ql
