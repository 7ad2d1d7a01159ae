/*
 * Checks that a configuration gets the same verdict and the same written text however its option
 * names are spelt, and that nulls, nesting depth and destinations on this machine are handled as
 * the canonical form requires. Most tests pass a whole document to the fixture's outcome, which
 * yields either the error message or "ok: " followed by the text written. Tables of cases drive
 * them, and expectEverySpelling repeats one case for each spelling of a name. The last two tests
 * work closer to the code: one calls optionSpelling directly, the other feeds random documents
 * through sanitizeConfig twice.
 */
#include "clients/core/helper/config/canonical.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/config/testing/vetting_fixture.h"
#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_tree.h"

namespace ql {
namespace {

const std::string kLongS = "\xc5\xbf";   // U+017F, folds to s
const std::string kKelvin = "\xe2\x84\xaa";  // U+212A, folds to k

// The spellings of `name` that the kernel reads as it: all capitals, a
// capital first, each "s" as the long s and each "k" as the Kelvin sign.
std::vector<std::string> spellings(const std::string& name) {
  // "listen" gives "LISTEN", "Listen" and a form with the long s, whereas "tag" gives only "TAG"
  // and "Tag", having neither an s nor a k to replace.
  std::vector<std::string> out;
  std::string upper = name, first = name, odd;
  // toupper is defined only for values of unsigned char and EOF, so a plain char, which may be
  // negative, is converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  out.push_back(upper);
  out.push_back(first);
  for (char c : name) {
    if (c == 's') {
      odd += kLongS;
    } else if (c == 'k') {
      odd += kKelvin;
    } else {
      odd.push_back(c);
    }
  }
  // Without this test a name lacking both letters would be listed in its own lowercase form, and
  // the comparison with the lowercase outcome would prove nothing.
  if (odd != name) out.push_back(odd);
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one matches at every
// position and the loop would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class CanonicalTest : public configtest::VettingTest {
 protected:
  // The cases name rule set files by relative paths such as "rulesets/geo.srs", which are meant to
  // fall under the run directory.
  void layOut() override { dirs({run_ + "/rulesets"}); }

  // A configuration holding NAME in place of one option name: every
  // spelling of that name gets the lowercase one's outcome, `want` (an
  // error, or "ok" for a pass: the text written is then the one written
  // for the lowercase spelling, byte for byte).
  struct Spelt {
    // The config may hold other capitals, but every occurrence of NAME in it is replaced, so the
    // placeholder must stand only where the option name belongs.
    std::string config, name, want;
  };
  void expectEverySpelling(const Spelt& c) {
    // The lowercase spelling is run first and checked against the expected outcome. Its full
    // result then serves as the reference for the other spellings.
    std::string plain = outcome(replaced(c.config, "NAME", c.name));
    if (c.want == "ok") {
      // Only the prefix is checked here, because "ok" in the table says nothing about the text.
      // The loop below compares the whole text.
      EXPECT_TRUE(plain.starts_with("ok: ")) << c.name << ": " << plain;
    } else {
      EXPECT_EQ(plain, c.want) << c.config;
    }
    for (const std::string& s : spellings(c.name)) {
      // Comparing with the lowercase result rather than with the table's want covers both kinds of
      // case: an error must match word for word, and a pass must write identical bytes. A spelling
      // left unchanged in the output would therefore fail here.
      EXPECT_EQ(outcome(replaced(c.config, "NAME", s)), plain) << s << " in " << c.config;
    }
  }
};

// Class 1: a name the kernel folds to an option is that option for the
// vetting too, and is written as the option is spelt.
TEST_F(CanonicalTest, EverySpellingOfANameIsTheOption) {
  // This inbound has no tag, so the expected message names it by its type, as inbounds "mixed".
  const std::string exposed = R"({"type":"mixed","listen":"0.0.0.0","listen_port":1})";
  // The controller listens on loopback and has no secret. The refusal therefore hangs on the
  // vetting recognising the endpoint beside it, whichever way "endpoints" is spelt.
  const std::string api = R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}})";
  // Each case hides a name the vetting must find by exact spelling: a list, a nested object, a
  // type or a plain value. The messages show the lowercase name even when the input had another
  // spelling, because the tree is respelt before it is judged.
  const Spelt cases[] = {
      {R"({"NAME":[{"type":"wireguard","tag":"w"}],)" + api + "}", "endpoints",
       R"(config: clash_api.external_controller has no authentication and would be reachable from the network through endpoints "w")"},
      {R"({"inbounds":[{"type":"trojan","tag":"t","listen":"::","listen_port":443,"NAME":{"server":"127.0.0.1","server_port":9090}}]})",
       "fallback", R"(config: fallback.server "127.0.0.1" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"shadowtls","listen":"::","listen_port":443,"NAME":{"a.example":{"server":"localhost","server_port":22}}}]})",
       "handshake_for_server_name", R"(config: handshake_for_server_name.server "localhost" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"vless","listen":"::","listen_port":443,"tls":{"enabled":true,"NAME":{"enabled":true,"handshake":{"server":"::1","server_port":443}}}}]})",
       "reality", R"(config: handshake.server "::1" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"direct","listen":"::","listen_port":53,"NAME":"127.0.0.1","override_port":53}]})",
       "override_address", R"(config: override_address "127.0.0.1" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"shadowtls","listen":"::","listen_port":443,"NAME":"all"}]})", "wildcard_sni",
       R"(config: wildcard_sni "all" would relay unauthenticated clients to any host)"},
      {R"({"outbounds":[{"type":"direct","NAME":"/etc/netns/x"}]})", "netns",
       R"(config: netns "/etc/netns/x" is outside the allowed directories)"},
      {R"({"NAME":[{"type":"nosuch"}]})", "outbounds", R"(config: outbounds type "nosuch" is not supported)"},
      {R"({"dns":{"NAME":[{"type":"nosuch"}]}})", "servers", R"(config: dns.servers type "nosuch" is not supported)"},
      {R"({"outbounds":[{"NAME":"tor","executable_path":"/bin/sh"}]})", "type",
       R"(config: executable_path "/bin/sh" is outside the allowed directories)"},
      {R"({"outbounds":[{"type":"ssh","server":"h","NAME":"/etc/ssh/ssh_host_ed25519_key"}]})", "private_key_path",
       R"(config: private_key_path "/etc/ssh/ssh_host_ed25519_key" is outside the allowed directories)"},
      {R"({"inbounds":[{"type":"hysteria2","listen":"::","listen_port":443,"masquerade":{"type":"file","NAME":"/"}}]})",
       "directory", R"(config: directory "/" is outside the allowed directories)"},
      {R"({"inbounds":[)" + exposed + R"(],"experimental":{"NAME":{"external_controller":"127.0.0.1:9090"}}})", "clash_api",
       R"(config: clash_api.external_controller has no authentication and would be reachable from the network through inbounds "mixed")"},
      // Passes, written as the lowercase spelling is.
      {R"({"inbounds":[{"type":"mixed","NAME":"mixed-in","listen":"127.0.0.1","listen_port":7890}]})", "tag", "ok"},
      {R"({"route":{"rule_set":[{"type":"local","tag":"geo","NAME":"rulesets/geo.srs"}]}})", "path", "ok"},
      {R"({"log":{"NAME":"warn"}})", "level", "ok"},  // and made "info"
      {R"({"outbounds":[{"type":"vmess","server":"s","server_port":1,"transport":{"type":"ws","NAME":{"Host":"a"}}}]})",
       "headers", "ok"},
  };
  for (const Spelt& c : cases) expectEverySpelling(c);
}

// Two different failures meet here. A name that folds to no option is quoted as it was written,
// while two names that fold to the same option are refused as duplicates, with the later one
// quoted.
TEST_F(CanonicalTest, NamesThatReachNoOptionAreRefusedAndTwinsAreDuplicates) {
  // The hosts case shows the exception. "My-Host.Local" holds a hyphen and a dot, so as an option
  // name it would be refused, but under "predefined" it is data and keeps even its capitals.
  struct Case {
    std::string config, want;
  } cases[] = {
      {"{\"\xc4\xb0nbounds\":[]}", "config: unknown option \"\xc4\xb0nbounds\""},  // lower-cases to i, folds to none
      {R"({"inbounds":[{"type":"mixed","listen-port":1}]})", R"(config: unknown option "listen-port")"},
      {R"({"route":{"rules":[{"domain":["a"],"outbound ":"x"}]}})", R"(config: unknown option "outbound ")"},
      {R"({"":1})", R"(config: unknown option "")"},
      {"{\"t\xff\":1}", R"(config: unknown option "t\xff")"},
      {R"({"log":{"level":"info","Level":"warn"}})", R"(config: duplicate option "Level")"},
      {"{\"outbounds\":[{\"type\":\"ssh\",\"private_key_path\":\"rulesets/k\",\"private_" + kKelvin +
           "ey_path\":\"/etc/k\"}]}",
       "config: duplicate option \"private_" + kKelvin + "ey_path\""},
      // In a map of free names the names are data: kept as written.
      {R"({"dns":{"servers":[{"type":"hosts","tag":"h","predefined":{"My-Host.Local":["10.0.0.1"]}}]}})",
       "ok: {\n  \"dns\": {\n    \"servers\": [\n      {\n        \"predefined\": {\n          \"My-Host.Local\": [\n"
       "            \"10.0.0.1\"\n          ]\n        },\n        \"tag\": \"h\",\n        \"type\": \"hosts\"\n"
       "      }\n    ]\n  }\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.want) << c.config;
}

// Class 2: a null member is what the kernel reads, an absent one.
TEST_F(CanonicalTest, NullMembersAreAbsent) {
  // The tag is set here, so the message expected below names the inbound "m". The null secret must
  // not count as one: once it is dropped, the controller has no authentication.
  const std::string exposed = R"({"type":"mixed","tag":"m","listen":"0.0.0.0","listen_port":1})";
  // Several cases tell a dropped null from an emptied object: "log":null disappears, while "dns"
  // stays as {} after losing both its members. The last case has a null "tag" beside "Tag" and
  // still fails, so duplicates are counted before nulls are removed.
  struct Case {
    std::string config, want;
  } cases[] = {
      // The file server then serves the working directory: the run directory.
      {R"({"inbounds":[{"type":"hysteria2","listen":"::","listen_port":443,"masquerade":{"type":"file","directory":null}}]})",
       "config: directory \"" + run_ + "\" holds the helper's run directory"},
      {R"({"inbounds":[)" + exposed +
           R"(],"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":null}}})",
       R"(config: clash_api.external_controller has no authentication and would be reachable from the network through inbounds "m")"},
      {R"({"inbounds":[{"type":"trojan","listen":"::","listen_port":443,"tls":{"acme":{"domain":["a"],"data_directory":null}}}]})",
       "ok: {\n  \"inbounds\": [\n    {\n      \"listen\": \"::\",\n      \"listen_port\": 443,\n      \"tls\": {\n"
       "        \"acme\": {\n          \"data_directory\": \"" + run_ + "/acme\",\n          \"domain\": [\n"
       "            \"a\"\n          ]\n        }\n      },\n      \"type\": \"trojan\"\n    }\n  ]\n}"},
      {R"({"log":null,"dns":{"servers":null,"final":null},"route":{"rules":[{"domain":"a","outbound":null}]}})",
       "ok: {\n  \"dns\": {},\n  \"route\": {\n    \"rules\": [\n      {\n        \"domain\": \"a\"\n      }\n    ]\n  }\n}"},
      // Where the kernel expects texts a null element stays refused.
      {R"({"route":{"rule_set":[{"type":"local","path":[null,"rulesets/a"]}]}})",
       "config: path must not hold an empty or null path"},
      // A null under a free name is data.
      {R"({"outbounds":[{"type":"http","server":"s","server_port":1,"headers":{"X":null}}]})",
       "ok: {\n  \"outbounds\": [\n    {\n      \"headers\": {\n        \"X\": null\n      },\n      \"server\": \"s\",\n"
       "      \"server_port\": 1,\n      \"type\": \"http\"\n    }\n  ]\n}"},
      {R"({"tag":null,"Tag":"x"})", R"(config: duplicate option "Tag")"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.want) << c.config;
}

// Class 5: nesting is bounded before the tree is built, and with it the
// size of the text written: two blanks of indentation a level make it at
// most (2 * limit + 2) times the size of what was read.
TEST_F(CanonicalTest, DepthAndTheSizeOfTheTextWritten) {
  constexpr size_t kLimit = config::kMaxNesting;
  // Builds a document exactly `levels` deep, an object outside and arrays within: nest(3, "0")
  // gives {"a":[[0]]}. The closing loop tests i before decrementing it, so the unsigned counter
  // runs from levels - 1 down to 0 without wrapping.
  auto nest = [](size_t levels, const std::string& inner) {
    std::string doc;
    for (size_t i = 0; i < levels; i++) doc += i == 0 ? "{\"a\":" : "[";
    doc += inner;
    for (size_t i = levels; i-- > 0;) doc += i == 0 ? "}" : "]";
    return doc;
  };
  // 5000 zeros with 4999 commas make 9999 bytes. Each zero is written on a line of its own, so at
  // full depth the indentation outweighs the data.
  std::string many;
  for (int i = 0; i < 5000; i++) many += i ? ",0" : "0";
  // The running number keeps the 2000 names distinct, for example "a0", "b1" and "b27", so none is
  // refused as a duplicate. A small letter followed by digits is also a spelling that
  // optionSpelling accepts unchanged.
  std::string members;
  for (int i = 0; i < 2000; i++) members += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\":1e20";
  // Every document here reaches exactly kLimit levels. Where the inner text brings a level of its
  // own, nest is asked for one fewer, and for two fewer where the inner array holds further
  // containers.
  const std::string worst[] = {
      nest(kLimit, "0"),
      nest(kLimit - 1, "[" + many + "]"),
      nest(kLimit - 1, "[\"<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\"]"),
      nest(kLimit - 1, "[1e20,1e20,1e20,1e20,1e20,1e20]"),
      nest(kLimit - 1, "{" + members + "}"),
      nest(kLimit - 2, "[[],{},[],{},[]]"),
  };
  for (const std::string& doc : worst) {
    auto r = sanitizeConfig(doc, {data_}, run_);
    // A failure has to end the test here, because the next line reads the written text, which
    // exists only on success.
    ASSERT_TRUE(r.ok()) << r.message() << ": " << doc.substr(0, 200);
    // The bound grows with the limit: at 100 levels it would allow 2 * 100 + 2 = 202 bytes written
    // for each byte read. Raising kMaxNesting thus also raises the largest output.
    EXPECT_LE(r->size(), (2 * kLimit + 2) * doc.size()) << doc.substr(0, 200);
  }
  // One level more is refused, however little or much follows.
  for (const std::string& doc : {nest(kLimit + 1, "0"), nest(kLimit, "[" + many + "]"), std::string(1 << 20, '[')}) {
    // The last document is 1 MiB of opening brackets that are never closed. It must fail for its
    // depth and not for its missing end, so the limit has to act while the text is still being
    // read.
    EXPECT_EQ(outcome(doc), "config: exceeded max depth") << doc.substr(0, 100);
  }
}

// Class 6: a listener over another program's, and fixed destinations on
// this machine.
TEST_F(CanonicalTest, PortTakeOverAndForwardsToThisMachine) {
  // The message names neither the object nor its place, so the same text is expected for an
  // inbound, a service and an outbound.
  const std::string takeOver = R"(config: option "reuse_addr" would let the kernel listen over another program's socket)";
  const Spelt cases[] = {
      {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":53,"NAME":true}]})", "reuse_addr", takeOver},
      {R"({"services":[{"type":"derp","listen":"::","listen_port":443,"NAME":true}]})", "reuse_addr", takeOver},
      {R"({"outbounds":[{"type":"direct","NAME":true}]})", "reuse_addr", takeOver},
      {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":7890,"NAME":false}]})", "reuse_addr", "ok"},
      {R"({"route":{"rules":[{"port":53,"action":"route-options","NAME":"127.0.0.1"}]}})", "override_address",
       R"(config: override_address "127.0.0.1" must not lead to this machine)"},
      {R"({"route":{"rules":[{"type":"logical","mode":"or","rules":[{"port":22}],"action":"route-options","NAME":"localhost"}]}})",
       "override_address", R"(config: override_address "localhost" must not lead to this machine)"},
      {R"({"outbounds":[{"type":"direct","tag":"d","NAME":"0.0.0.0","override_port":9090}]})", "override_address",
       R"(config: override_address "0.0.0.0" must not lead to this machine)"},
      {R"({"outbounds":[{"type":"direct","tag":"d","NAME":"::ffff:127.0.0.1"}]})", "override_address",
       R"(config: override_address "::ffff:127.0.0.1" must not lead to this machine)"},
      // An address in brackets is read as the address inside them.
      {R"({"route":{"rules":[{"port":22,"action":"route-options","NAME":"[::1]"}]}})", "override_address",
       R"(config: override_address "[::1]" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"direct","listen":"::","listen_port":2222,"NAME":"[127.0.0.1]","override_port":22}]})",
       "override_address", R"(config: override_address "[127.0.0.1]" must not lead to this machine)"},
      {R"({"inbounds":[{"type":"trojan","listen":"::","listen_port":443,"NAME":{"server":"[::1%lo0]","server_port":9090}}]})",
       "fallback", R"(config: fallback.server "[::1%lo0]" must not lead to this machine)"},
      {R"({"route":{"rules":[{"port":53,"action":"route-options","NAME":"1.1.1.1"}]}})", "override_address", "ok"},
      {R"({"route":{"rules":[{"port":53,"action":"route-options","NAME":"[2001:db8::1]"}]}})", "override_address", "ok"},
      {R"({"outbounds":[{"type":"direct","tag":"d","NAME":"example.com","override_port":443}]})", "override_address", "ok"},
  };
  for (const Spelt& c : cases) expectEverySpelling(c);
}

// Configurations as their users write them pass, byte for byte what the
// encoder writes for them.
TEST_F(CanonicalTest, OrdinaryConfigurationsPassByteForByte) {
  // These hold no nulls and no option name outside lowercase ASCII, so the canonical form has
  // nothing to change. The "Host" and "User-Agent" headers lie in a free-form map and must keep
  // their capitals.
  const std::string configs[] = {
      R"({"log":{"level":"info","timestamp":true},
          "dns":{"servers":[{"type":"https","tag":"remote","server":"1.1.1.1","detour":"proxy"},
                            {"type":"local","tag":"local"},
                            {"type":"fakeip","tag":"fake","inet4_range":"198.18.0.0/15"}],
                 "rules":[{"query_type":["A","AAAA"],"server":"fake"}],"final":"remote","strategy":"ipv4_only"},
          "inbounds":[{"type":"tun","tag":"tun-in","interface_name":"utun9","address":"172.19.0.1/30","auto_route":true,
                       "strict_route":true,"stack":"mixed"},
                      {"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890}],
          "outbounds":[{"type":"selector","tag":"proxy","outbounds":["a","direct"]},
                       {"type":"vless","tag":"a","server":"a.example.com","server_port":443,"uuid":"00000000-0000-0000-0000-000000000000",
                        "flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"a.example.com","utls":{"enabled":true,"fingerprint":"chrome"},
                        "reality":{"enabled":true,"public_key":"k","short_id":"0"}}},
                       {"type":"direct","tag":"direct"}],
          "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
                            {"rule_set":["geosite-cn"],"outbound":"direct"},
                            {"ip_is_private":true,"action":"route-options","override_address":"10.0.0.1"}],
                   "rule_set":[{"type":"local","tag":"geosite-cn","format":"binary","path":"rulesets/geosite-cn.srs"},
                               {"type":"remote","tag":"geoip-cn","url":"https://example.com/geoip-cn.srs","download_detour":"proxy"}],
                   "final":"proxy","auto_detect_interface":true},
          "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"},"cache_file":{"enabled":true}}})",
      R"({"inbounds":[{"type":"tun","address":["172.18.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true}],
          "outbounds":[{"type":"direct","tag":"direct","domain_resolver":"local"},
                       {"type":"trojan","tag":"t","server":"t.example.com","server_port":443,"password":"p",
                        "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com","User-Agent":"Mozilla/5.0"}}}]})",
  };
  for (const std::string& c : configs) {
    auto tree = config::parseTree(c);
    ASSERT_TRUE(tree.ok()) << c;
    // The expected text comes from encoding the parsed tree without any vetting. The replacement
    // below matches only where "enabled" is the last member of an object closed at four blanks,
    // which is the cache_file object; the tls, utls and reality objects have further members after
    // it. The second configuration has no such object and stays as encoded.
    std::string want = config::encodeTree(tree->root);
    // The cache file is pinned; the rest is as sent.
    want = replaced(want, "\"enabled\": true\n    }", "\"enabled\": true,\n      \"path\": \"" + run_ + "/cache.db\"\n    }");
    EXPECT_EQ(outcome(c), "ok: " + want) << c;
  }
}

// Needs no fixture, since optionSpelling works on the name alone and touches no directory.
TEST(OptionSpelling, FoldsAsTheKernelFolds) {
  // The fullwidth T is written as a literal of its own because a hex escape takes as many digits
  // as follow: joined to "ag", the escape would swallow the "a". That letter has a small form, but
  // a fullwidth one, so it never reaches ASCII.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"tag", "tag"},
      {"TAG", "tag"},
      {"Key_Path_2", "key_path_2"},
      {"li" + kLongS + "ten", "listen"},
      {kKelvin + "ernel_tx", "kernel_tx"},
      {"\xc4\xb0nbounds", std::nullopt},  // dotted capital I: no fold to i
      {"\xc4\xb1nbounds", std::nullopt},  // dotless small i
      {"\xef\xbc\xb4" "ag", std::nullopt},   // fullwidth T
      {"x-y", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"t\xff", std::nullopt},
      {"t\xc5", std::nullopt},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(optionSpelling(c.in), c.want) << c.in;
}

// The form is a fixed point: read again by the same rules, the text written
// is written again unchanged, and the options judged are the same.
TEST_F(CanonicalTest, WrittenTextIsAFixedPoint) {
  // The fixed seed makes a run repeatable with a given standard library. The distributions are not
  // specified to the bit, so another library may draw other documents from the same seed.
  std::mt19937 gen(30);
  // The list mixes spellings that fold together, such as "type" and "TYPE", with "X-Name", which
  // is acceptable only in a free-form map. "null" is here a member name, not a null value.
  const std::string names[] = {"inbounds", "Inbounds", "type", "TYPE", "tag", "listen", "li" + kLongS + "ten",
                               "tls", "key_path", "Key_Path", "headers", "X-Name", "path", "null", "outbounds"};
  // The eight entries answer to the draws 0 to 7 below; adding one means changing both the bounds
  // of the distribution and the comparison with 8.
  const std::string values[] = {"null", "1", "\"mixed\"", "\"rulesets/a\"", "[]", "{}", "\"127.0.0.1\"", "true"};
  size_t passed = 0;
  for (int round = 0; round < 400; round++) {
    // A std::function rather than a plain lambda, because the body calls itself through the
    // captured variable.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
      // Ends the recursion: from depth 5 on only 0 to 7 can be drawn, which are the fixed values.
      // Above that, 8 opens an array and 9 or 10 an object, so objects come up twice as often as
      // arrays.
      std::uniform_int_distribution<int> pick(0, depth > 4 ? 7 : 10);
      int k = pick(gen);
      if (k < 8) return values[k];
      std::string out = k == 8 ? "[" : "{";
      int n = std::uniform_int_distribution<int>(0, 4)(gen);
      for (int i = 0; i < n; i++) {
        if (i) out += ",";
        // Names are drawn with repetition, so one object may hold the same option twice and the
        // document is then refused.
        if (k != 8) out += "\"" + names[std::uniform_int_distribution<size_t>(0, std::size(names) - 1)(gen)] + "\":";
        out += value(depth + 1);
      }
      return out + (k == 8 ? "]" : "}");
    };
    std::string doc = "{\"outbounds\":[{\"type\":\"direct\",\"x\":" + value(0) + "}],\"inbounds\":" + value(0) + "}";
    auto once = sanitizeConfig(doc, {data_}, run_);
    // A refused document has no written text to read again. Such rounds are skipped, and the count
    // at the end sees to it that enough remain.
    if (!once.ok()) continue;
    passed++;
    // The output of the first pass is the input of the second, under the same directories. A path
    // filled in or a name respelt by the first pass must be accepted and left alone by the second.
    auto twice = sanitizeConfig(*once, {data_}, run_);
    ASSERT_TRUE(twice.ok()) << doc;
    EXPECT_EQ(*twice, *once) << doc;
    // Parsing alone is enough before judgedOptions: the written text already has canonical names
    // and no null options, so canonicalize is not needed again.
    auto a = config::parseTree(*once), b = config::parseTree(*twice);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(judgedOptions(a->root), judgedOptions(b->root)) << doc;
  }
  // Guards against an empty success: if nearly every random document were refused, the comparisons
  // above would hardly run. At least 41 of the 400 rounds must get through.
  EXPECT_GT(passed, 40u);
}

}  // namespace
}  // namespace ql
