/*
 * Pins down the host checks and the URL splitter with tables of fixed cases, and the splitter also
 * with generated URLs whose parts are known beforehand. The generated test builds each URL from a
 * scheme, host and path, hides those behind random escapes, user information, port, query and
 * fragment, and expects the same parts back. Failure messages carry the input, so a bad row can be
 * found from the output alone.
 */
#include "clients/core/helper/config/address.h"

#include <gtest/gtest.h>

#include <random>

namespace ql {
namespace {

// "017700000001" is octal for 0x7f000001, hence 127.0.0.1. Dropping the zone does not make an
// address local: "fe80::1%lo0" stays false while "::1%lo0" is true.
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
    // An assertion rather than an expectation, because the lines below read the value, which a
    // failed result does not have.
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.message();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
  }
  // These fail for a missing or empty scheme, a scheme that opens with a digit or a space, and
  // escapes that are not hex or are cut short.
  for (const char* bad : {"", "://x", "1http://x", " http://x", "/etc", "http://%zz/", "file:///%2"}) {
    EXPECT_FALSE(splitURL(bad).ok()) << bad;
  }
}

// URLs put together from random parts, every byte of host and path
// percent-escaped at random, come apart into the same parts.
TEST(SplitURL, RoundTripsGeneratedURLs) {
  // The fixed seed makes every run build the same URLs, so a failure can be repeated.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string schemeChars = "abcxyzABCXYZ019+-.";
  const std::string hostChars = "abcdefghijklmnopqrstuvwxyz0123456789.-_~";
  // Bytes in `keep` stay bare about two times in three; all others are escaped, so a delimiter
  // left out of `keep` cannot split the URL in the wrong place. The unsigned byte keeps `c >> 4`
  // within 0 to 15.
  auto escape = [&](const std::string& s, const std::string& keep) {
    std::string out;
    for (unsigned char c : s) {
      if (keep.find(static_cast<char>(c)) != std::string::npos && pick(3) != 0) {
        out.push_back(static_cast<char>(c));
      } else {
        const char* digits = pick(2) ? "0123456789abcdef" : "0123456789ABCDEF";
        out += {'%', digits[c >> 4], digits[c & 15]};
      }
    }
    return out;
  };
  for (int round = 0; round < 2000; round++) {
    // The first character is drawn apart because schemeChars holds digits and signs, which may not
    // open a scheme.
    std::string scheme(1, "hfHF"[pick(4)]);
    for (size_t n = pick(6); n > 0; n--) scheme.push_back(schemeChars[pick(schemeChars.size())]);
    std::string host;
    for (size_t n = pick(12); n > 0; n--) host.push_back(hostChars[pick(hostChars.size())]);
    std::string path;
    if (pick(4) != 0) {
      path = "/";
      // Any byte may occur, NUL, "%", "?" and "#" included.
      for (size_t n = pick(20); n > 0; n--) path.push_back(static_cast<char>(pick(256)));
    }
    std::string url = scheme + "://";
    // The "@" of the password is not in `keep`, so it is written as "%40" and the bare one ends
    // the user information.
    if (pick(3) == 0) url += "user:" + escape("p@ss", "ps") + "@";
    url += escape(host, hostChars);
    if (pick(2)) url += ":" + std::to_string(pick(65536));
    // The first slash stays bare, as it ends the authority.
    url += path.empty() ? "" : "/" + escape(path.substr(1), "abc/.");
    if (pick(2)) url += "?q=" + escape(path, "abc");
    // The fragment is raw and may hold stray "%" or "#" bytes, which must neither fail the split
    // nor reach the path.
    if (pick(2)) url += "#" + path;
    auto parts = splitURL(url);
    ASSERT_TRUE(parts.ok()) << url << ": " << parts.message();
    std::string lowered = scheme;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(parts->scheme, lowered) << url;
    EXPECT_EQ(parts->host, host) << url;
    EXPECT_EQ(parts->path, path) << url;
  }
}

// Short forms, unspecified addresses, names and zones that reachesThisMachine accepts are refused
// here.
TEST(LoopbackIP, StrictForms) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackIP(yes)) << yes;
  for (const char* no : {"", "localhost", "127.1", "0.0.0.0", "::", "::1%lo0", "10.0.0.1"}) {
    EXPECT_FALSE(loopbackIP(no)) << no;
  }
  // The explicit length of 11 carries the NUL and the "x" after the nine characters of the
  // address; a plain C string would end at the NUL and pass.
  EXPECT_FALSE(loopbackIP(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace ql
