/*
 * Checks the TUN DNS address lookup, the detection of "local" DNS servers and their replacement
 * against literal tables and exact encoded bytes. The literal rewrite tests pin down indent,
 * member order and number spelling. The generated test then takes the text form of the rewrite as
 * its reference for LocalDNSSpans, and the last test holds tree and text forms to the same
 * answers.
 */
#include "clients/core/helper/sysdns/dnsconfig.h"

#include <gtest/gtest.h>

#include <random>

namespace ql {
namespace {

using Strings = std::vector<std::string>;

// `addresses` is pasted in as raw JSON, so the caller chooses the shape: a list, a quoted text or
// null. `type` goes between quotes unescaped and must need no escaping.
std::string tunConfig(const std::string& addresses, const std::string& type = "tun") {
  return R"({"inbounds":[{"type":")" + type + R"(","tag":"tun-in","address":)" + addresses + "}]}";
}

TEST(TunDNSAddress, TakesTheSuccessorInsideThePrefix) {
  struct Case {
    std::string config;
    std::string want;  // the address, or "error: " and the message
  };
  const std::string noRoom = "error: tun address ";
  const std::string none = "error: config has no tun inbound with an IPv4 address";
  const Case cases[] = {
      {tunConfig(R"(["172.19.0.1/30"])"), "172.19.0.2"},
      {tunConfig(R"(["172.19.0.0/30"])"), "172.19.0.1"},
      {tunConfig(R"(["10.0.0.0/31"])"), "10.0.0.1"},
      {tunConfig(R"(["10.0.0.3/30"])"), noRoom + "10.0.0.3/30 has no room for a DNS address"},
      {tunConfig(R"(["10.0.0.0/32"])"), noRoom + "10.0.0.0/32 has no room for a DNS address"},
      {tunConfig(R"(["255.255.255.255/0"])"),
       noRoom + "255.255.255.255/0 has no room for a DNS address"},
      {tunConfig(R"(["255.255.255.254/0"])"), "255.255.255.255"},
      {tunConfig(R"(["fdfe:dcba:9876::1/126","172.19.0.1/30"])"), "172.19.0.2"},
      {tunConfig(R"(["::ffff:172.19.0.1/126"])"), none},
      {tunConfig(R"(["bogus","172.19.0.01/30","172.19.0.5/30"])"), "172.19.0.6"},
      // The first IPv4 prefix decides, even without room; nothing later is tried.
      {tunConfig(R"(["10.0.0.3/30","172.19.0.1/30"])"),
       noRoom + "10.0.0.3/30 has no room for a DNS address"},
      {R"({"inbounds":[{"type":"tun","address":["fdfe::1/126"]},)"
       R"({"type":"tun","address":["172.20.0.1/30"]}]})",
       "172.20.0.2"},
      {R"({"inbounds":[{"type":"mixed","address":["10.1.0.1/24"]},)"
       R"({"type":"tun","address":["172.20.0.1/30"]}]})",
       "172.20.0.2"},
      {tunConfig(R"(["172.19.0.1/30"])", "Tun"), none},
      {tunConfig(R"(["172.19.0.1/30"])", "TUN"), none},
      {R"({})", none},
      {R"({"inbounds":[]})", none},
      {R"({"inbounds":null})", none},
      {R"(null)", none},
      {tunConfig("null"), none},
      // Member names match in another letter case too.
      {R"({"Inbounds":[{"TYPE":"tun","Address":["172.19.0.1/30"]}]})", "172.19.0.2"},
      {"{\"inbounds\":[{\"type\":\"tun\",\"addre\xc5\xbf\xc5\xbf\":[\"172.19.0.1/30\"]}]}",
       "172.19.0.2"},
      // The dotted capital I lower-cases to "i" but does not fold to it.
      {"{\"\xc4\xb0nbounds\":[{\"type\":\"tun\",\"address\":[\"172.19.0.1/30\"]}]}", none},
      // One prefix as a text is a list of one, as the kernel reads it.
      {tunConfig(R"("172.19.0.1/30")"), "172.19.0.2"},
      {tunConfig(R"("fdfe:dcba:9876::1/126")"), none},
      {tunConfig(R"("10.0.0.3/30")"), noRoom + "10.0.0.3/30 has no room for a DNS address"},
      // The option kernel 1.12 removed is named when it is all there is.
      {R"({"inbounds":[{"type":"tun","inet4_address":"172.19.0.1/30"}]})",
       none + ": \"inet4_address\" was removed in kernel 1.12, give the address in \"address\""},
      {R"({"inbounds":[{"type":"tun","inet4_address":["172.19.0.1/30"],"address":["fdfe::1/126"]}]})",
       none + ": \"inet4_address\" was removed in kernel 1.12, give the address in \"address\""},
      {R"({"inbounds":[{"type":"tun","inet4_address":"172.19.0.1/30","address":"172.20.0.1/30"}]})", "172.20.0.2"},
      {R"({"inbounds":[{"type":"mixed","inet4_address":"172.19.0.1/30"}]})", none},
      // Unrelated members of any type are ignored.
      {R"({"dns":7,"inbounds":[{"type":"tun","mtu":9000,"address":["172.19.0.1/30"]}]})",
       "172.19.0.2"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = tunDNSAddress(c.config);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.message(), c.want) << c.config;
  }
}

// A wrong type fails where the lookup reads the member; the table above lets "dns":7 pass because
// it is not read. The root must be an object, so [] and "x" fail, although null counts as an empty
// configuration.
TEST(TunDNSAddress, WrongJSONTypesFailTheDecoding) {
  for (const char* config : {
           R"({"inbounds":[{"type":"tun","address":7}]})",
           R"({"inbounds":[{"type":"tun","address":[1]}]})",
           R"({"inbounds":[{"type":1,"address":["172.19.0.1/30"]}]})",
           R"({"inbounds":{"type":"tun"}})",
           R"({"inbounds":["tun"]})",
           R"({"INBOUNDS":true})",
           R"([])",
           R"("x")",
           R"({"inbounds":)",
       }) {
    EXPECT_FALSE(tunDNSAddress(config).ok()) << config;
  }
  EXPECT_EQ(tunDNSAddress(R"({"inbounds":[{"type":"tun","address":7}]})").message(),
            "cannot decode config: inbounds[0].address is a number, want an array");
}

// One entry of a wrong type spoils the whole answer: [{"type":"local"},7] gives false although a
// local server comes first, because the list does not decode. A null entry is tolerated, and
// "inbounds" is not looked at.
TEST(HasLocalDNS, Cases) {
  struct Case {
    const char* config;
    bool want;
  };
  const Case cases[] = {
      {R"({"dns":{"servers":[{"type":"udp"},{"type":"local","tag":"l"}]}})", true},
      {R"({"dns":{"servers":[{"type":"udp"},{"type":"Local"}]}})", false},
      {R"({"DNS":{"Servers":[{"Type":"local"}]}})", true},
      {R"({"dns":{"servers":[]}})", false},
      {R"({"dns":{"servers":null}})", false},
      {R"({"dns":null})", false},
      {R"({})", false},
      {R"({"dns":{"servers":[null,{"type":"local"}]}})", true},
      {R"({"dns":{"servers":[{"type":"local"}]},"inbounds":"not checked here"})", true},
      {R"({"dns":{"servers":[{"type":"local"},7]}})", false},
      {R"({"dns":{"servers":[{"type":["local"]}]}})", false},
      {R"({"dns":{"servers":{"type":"local"}}})", false},
      {R"({"dns":"local"})", false},
      {R"({"dns":{"servers":[{"type":"local"}]})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasLocalDNS(c.config), c.want) << c.config;
}

// The new server takes over the tag and nothing else, so "detour" disappears with the old object.
// The https server keeps its values and merely has its members sorted.
TEST(RewriteLocalDNS, OneAddressBecomesAUDPServer) {
  const char* config =
      R"({"dns":{"servers":[{"type":"local","tag":"local-dns","detour":"direct"},)"
      R"({"type":"https","server":"dns.example","tag":"remote"}]}})";
  Result<std::string> r = rewriteLocalDNS(config, {"192.0.2.53"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r,
            "{\n"
            "  \"dns\": {\n"
            "    \"servers\": [\n"
            "      {\n"
            "        \"server\": \"192.0.2.53\",\n"
            "        \"tag\": \"local-dns\",\n"
            "        \"type\": \"udp\"\n"
            "      },\n"
            "      {\n"
            "        \"server\": \"dns.example\",\n"
            "        \"tag\": \"remote\",\n"
            "        \"type\": \"https\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// "bogus" is dropped, which leaves two addresses and selects the "servers" form. IPv4 comes first
// despite the input order, and 2001:DB8::53 is put in lower case. The tag is carried over whatever
// its kind, here an object, and a server without one gets null.
TEST(RewriteLocalDNS, SeveralAddressesStayLocalWithServers) {
  const char* config = R"({"dns":{"servers":[{"type":"local","tag":{"odd":[1]}},{"type":"local"}]}})";
  Result<std::string> r = rewriteLocalDNS(config, {"2001:DB8::53", "192.0.2.53", "bogus"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r,
            "{\n"
            "  \"dns\": {\n"
            "    \"servers\": [\n"
            "      {\n"
            "        \"servers\": [\n"
            "          \"192.0.2.53\",\n"
            "          \"2001:db8::53\"\n"
            "        ],\n"
            "        \"tag\": {\n"
            "          \"odd\": [\n"
            "            1\n"
            "          ]\n"
            "        },\n"
            "        \"type\": \"local\"\n"
            "      },\n"
            "      {\n"
            "        \"servers\": [\n"
            "          \"192.0.2.53\",\n"
            "          \"2001:db8::53\"\n"
            "        ],\n"
            "        \"tag\": null,\n"
            "        \"type\": \"local\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(RewriteLocalDNS, NoUsableAddressReturnsTheBytesUntouched) {
  // The odd spacing and 1.50 would not survive re-encoding, so equality with `config` shows that
  // none took place. The second list below holds an unspecified, a zoned and an unparsable text.
  const std::string config = "{ \"dns\" : {\"servers\":[{\"type\":\"local\"}]}, \"n\": 1.50 }";
  for (const Strings& dns : {Strings{}, Strings{"0.0.0.0", "fe80::1%en0", "x"}}) {
    Result<std::string> r = rewriteLocalDNS(config, dns);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, config);
  }
  // Even unparsable bytes come back unchanged when there is nothing to fill in.
  EXPECT_EQ(*rewriteLocalDNS("{", {}), "{");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as 9007199254740992;
// the other numbers change at most their spelling. The entry "x" passes through: the rewrite
// tolerates a server that is not an object, where hasLocalDNS would fail to decode the list.
TEST(RewriteLocalDNS, ReencodesEvenWithoutLocalServers) {
  const char* config =
      R"({"z":9007199254740993,"a":"<&>","m":[1.50,-0,1e21,0.0000001,100],)"
      R"("dns":{"servers":["x",{"type":"udp","server":"1.1.1.1"},{"type":"LOCAL"}]},)"
      R"("e":{},"l":[],"u":"\u2028é"})";
  Result<std::string> r = rewriteLocalDNS(config, {"192.0.2.53"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"dns\": {\n"
            "    \"servers\": [\n"
            "      \"x\",\n"
            "      {\n"
            "        \"server\": \"1.1.1.1\",\n"
            "        \"type\": \"udp\"\n"
            "      },\n"
            "      {\n"
            "        \"type\": \"LOCAL\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"m\": [\n"
            "    1.5,\n"
            "    -0,\n"
            "    1e+21,\n"
            "    1e-7,\n"
            "    100\n"
            "  ],\n"
            "  \"u\": \"\\u2028é\",\n"
            "  \"z\": 9007199254740992\n"
            "}");
}

TEST(RewriteLocalDNS, OnlyLocalServersAreReplacedInPlace) {
  const char* config =
      R"({"dns":{"servers":[{"type":"local","tag":"a"},{"type":"udp","tag":"b","server":"9.9.9.9"}]}})";
  Result<std::string> r = rewriteLocalDNS(config, {"192.0.2.53"});
  ASSERT_TRUE(r.ok());
  EXPECT_LT(r->find("\"192.0.2.53\""), r->find("\"9.9.9.9\""));
  EXPECT_NE(r->find("\"tag\": \"b\",\n        \"type\": \"udp\""), std::string::npos) << *r;
}

// The second "type" wins, so the server counts as local and is replaced. The "udp" in the result
// comes from the replacement, as the null tag and the new address show.
TEST(RewriteLocalDNS, RepeatedMemberNamesKeepTheLastValue) {
  Result<std::string> r =
      rewriteLocalDNS(R"({"dns":{"servers":[{"type":"udp","type":"local"}]},"k":1,"k":2})",
                      {"192.0.2.53"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "{\n  \"dns\": {\n    \"servers\": [\n      {\n        \"server\": \"192.0.2.53\",\n"
            "        \"tag\": null,\n        \"type\": \"udp\"\n      }\n    ]\n  },\n"
            "  \"k\": 2\n}");
}

// The failures are a cut-off text, text after the document, and 1e999, which overflows a double. A
// wrong shape is no failure: with null, or an object in place of the "servers" list, there is
// nothing to replace and the document is just re-encoded.
TEST(RewriteLocalDNS, FailsOnlyWhenTheConfigDoesNotParse) {
  EXPECT_FALSE(rewriteLocalDNS("{\"dns\":", {"192.0.2.53"}).ok());
  EXPECT_FALSE(rewriteLocalDNS("{} x", {"192.0.2.53"}).ok());
  EXPECT_FALSE(rewriteLocalDNS("[1e999]", {"192.0.2.53"}).ok());
  EXPECT_EQ(*rewriteLocalDNS("null", {"192.0.2.53"}), "null");
  EXPECT_EQ(*rewriteLocalDNS(R"({"dns":{"servers":{"type":"local"}}})", {"192.0.2.53"}),
            "{\n  \"dns\": {\n    \"servers\": {\n      \"type\": \"local\"\n    }\n  }\n}");
}


// A configuration whose "dns"."servers" mixes "local" servers with others,
// their tags any kind of value, and other members around them.
std::string generatedConfig(std::mt19937& rng) {
  // The list must not be empty, since size() - 1 would wrap round to the largest size_t.
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[std::uniform_int_distribution<size_t>(0, xs.size() - 1)(rng)]);
  };
  // Tags are pieces of JSON text. Many are spelled differently once encoded (1.50, "<a&b>") or
  // spread over several lines, so places that did not match the written text would show up as
  // wrong bytes.
  auto tag = [&] {
    return pick({"\"t\"", "\"<a&b>\"", "\"\\u2028é\\\"\"", "\"\\ud83d\\ude00 x\\u0001\"", "1.50",
                 "1e21", "-0", "null", "true", "[]", "{}", R"({"z":[1,{"y":"\u00e9"}],"a":null})",
                 R"([[["deep"]],{"k":0.0000001}])"});
  };
  std::string servers;
  size_t n = std::uniform_int_distribution<size_t>(0, 5)(rng);
  for (size_t i = 0; i < n; i++) {
    if (i) servers += ",";
    std::string type = pick({"\"local\"", "\"local\"", "\"udp\"", "\"LOCAL\"", "1"});
    // The shapes differ in where the tag stands and whether there is one. The default entries are
    // not objects; the array among them holds a local server one level too deep to count.
    switch (rng() % 4) {
      case 0: servers += "{\"type\":" + type + ",\"tag\":" + tag() + ",\"detour\":\"d\"}"; break;
      case 1: servers += "{\"tag\":" + tag() + ",\"type\":" + type + "}"; break;
      case 2: servers += "{\"type\":" + type + ",\"servers\":[\"x\"]}"; break;
      default: servers += pick({"\"x\"", "null", "[{\"type\":\"local\"}]"}); break;
    }
  }
  // Decoys surround the list: the objects of type "local" under "a"."b" and "dns"."z"."servers"
  // look like servers but lie outside "dns"."servers" and must stay as they are.
  return R"({"a":{"b":[1,2,{"type":"local"}]},"dns":{"final":"x","servers":[)" + servers +
         R"(],"z":{"servers":[{"type":"local"}]}},"z":"<>"})";
}

// In each round one LocalDNSSpans is encoded once and then serves all four address lists, since
// rewrite does not use up the kept places.
TEST(LocalDNSSpans, SplicingGivesTheBytesOfTheWholeRewrite) {
  const Strings lists[] = {{}, {"192.0.2.53"}, {"2001:DB8::53", "192.0.2.53", "bogus"}, {"0.0.0.0"}};
  std::mt19937 rng(21);
  for (int round = 0; round < 400; round++) {
    std::string config = generatedConfig(rng);
    Result<config::Tree> tree = config::parseTree(config);
    ASSERT_TRUE(tree.ok()) << config;
    // The constructor keeps pointers into the tree, so `tree` has to stay alive and unedited until
    // encode is done with them.
    LocalDNSSpans spans(tree->root);
    std::string vetted = spans.encode(tree->root, config.size());
    // The kept places are positions in this text, so it has to equal the plain encoding before
    // comparing rewrites means anything.
    ASSERT_EQ(vetted, config::encodeTree(tree->root)) << config;
    for (const Strings& dns : lists) {
      // Both sides start from `vetted`, not `config`: with no usable address the input comes back
      // unchanged, and the unformatted `config` would differ from the encoded text.
      Result<std::string> want = rewriteLocalDNS(vetted, dns);
      Result<std::string> got = spans.rewrite(vetted, dns);
      ASSERT_TRUE(want.ok() && got.ok()) << config;
      ASSERT_EQ(*got, *want) << config;
    }
  }
}

TEST(LocalDNSSpans, TreeFormsAgreeWithTheTextForms) {
  const std::string configs[] = {
      tunConfig(R"(["172.19.0.1/30"])"),
      tunConfig(R"(["10.0.0.3/30"])"),
      tunConfig(R"("172.19.0.1/30")"),
      R"({"dns":{"servers":[{"type":"local"}]}})",
      R"({"DNS":{"Servers":[{"Type":"local"}]}})",
      R"({"dns":{"servers":[{"type":1}]}})",
      "null",
  };
  for (const std::string& c : configs) {
    Result<config::Tree> tree = config::parseTree(c);
    ASSERT_TRUE(tree.ok()) << c;
    Result<std::string> byText = tunDNSAddress(c);
    Result<std::string> byTree = tunDNSAddress(tree->root);
    EXPECT_EQ(byTree.ok(), byText.ok()) << c;
    // On failure the messages are compared, so both forms have to word an error alike.
    EXPECT_EQ(byTree.ok() ? *byTree : byTree.message(), byText.ok() ? *byText : byText.message()) << c;
    EXPECT_EQ(hasLocalDNS(tree->root), hasLocalDNS(c)) << c;
  }
}

}  // namespace
}  // namespace ql
