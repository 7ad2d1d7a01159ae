/*
 * Checks pruning from the outside: SkipFailedNode gets a configuration text and an error line, and
 * `skip` unpacks its JSON answer into the pruned configuration and one compact string per record.
 * Expected values mostly go through `compact` and `record`, which use the same encoder, so key
 * order and escaping need not be spelled out; a few tests compare the raw answer instead. The two
 * parts that read the line, failedEntry and nodeErrorText, also have tables of lines of their own.
 * Long detour chains come last, one of them run on a thread with a small stack.
 */
#include "clients/core/qlclient/skip_node.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "clients/core/qlclient/share_config.h"
#include "common/testing/json_value.h"
#include "common/thread.h"

namespace ql::qlclient {
namespace {

// The encoder sorts keys unless told otherwise. Records are compared unsorted, so that a change in
// the order tag, reason, detail shows up.
json::EncodeOptions inOrder() {
  json::EncodeOptions o;
  o.sortKeys = false;
  return o;
}

json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.message() << " in " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

struct Pruned {
  std::string config;                // compact, as SkipFailedNode wrote it
  std::vector<std::string> skipped;  // each record as compact JSON
};

// Runs SkipFailedNode and unpacks its result object; failures carry the message.
Result<Pruned> skip(std::string_view config, std::string_view line) {
  Result<std::string> out = SkipFailedNode(config, line);
  // A refusal is passed on as it is, so a test that expected success can print its message.
  if (!out.ok()) return out.error();
  json::Value v = parsed(*out);
  Pruned p;
  // The configuration is JSON text held as a string inside the result, so reading the field also
  // undoes one level of escaping.
  p.config = v.stringField("config");
  const json::Value* skipped = v.find("skipped");
  EXPECT_TRUE(skipped && skipped->isArray()) << *out;
  // EXPECT does not stop the function, so a missing list has to be checked again before it is
  // read.
  if (skipped) {
    for (const json::Value& r : skipped->items()) p.skipped.push_back(json::encode(r, inOrder()));
  }
  return p;
}

// Sets the members in the order in which SkipFailedNode writes them, since inOrder keeps that
// order in the text compared.
std::string record(std::string_view tag, std::string_view reason, std::string_view detail) {
  json::Value r = json::Value::object();
  r.set("tag", json::Value::string(std::string(tag)));
  r.set("reason", json::Value::string(std::string(reason)));
  r.set("detail", json::Value::string(std::string(detail)));
  return json::encode(r, inOrder());
}

// The compact sorted form the pruned configuration is written in.
std::string compact(std::string_view text) { return json::encode(parsed(text)); }

TEST(SkipFailedNode, WritesResultObjectIndentedInMemberOrder) {
  std::string config =
      R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"a<b>&c"}],)"
      R"("big":123456789012345678901,"f":1.50})";
  Result<std::string> out =
      SkipFailedNode(config, "FATAL[0000] initialize outbound[1]: bad <uuid>");
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(*out,
            "{\n"
            "  \"config\": \"{\\\"big\\\":123456789012345678901,\\\"f\\\":1.50,"
            "\\\"outbounds\\\":[{\\\"tag\\\":\\\"direct\\\",\\\"type\\\":\\\"direct\\\"}]}\",\n"
            "  \"skipped\": [\n"
            "    {\n"
            "      \"tag\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"reason\": \"kernel\",\n"
            "      \"detail\": \"bad \\u003cuuid\\u003e\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(SkipFailedNode, ResultIsWhatTheEncoderWrites) {
  // Quotes, backslashes, escapes, non-ASCII, U+2028 and an invalid byte in
  // both the configuration and the records.
  std::string config =
      "{\"outbounds\":[{\"tag\":\"q\\\"\\\\\\u2028\\/\u00e9\xff\",\"type\":\"vless\"},"
      "{\"tag\":\"r<&>\",\"detour\":\"q\\\"\\\\\\u2028/\u00e9\xff\"}],"
      "\"x\":\"\\u0000\\t\\\"\"}";
  // Position 0 is the node with the awkward tag. The second node spells the same tag with a plain
  // slash instead of an escaped one, so it is found as a dependant only if decoded strings are
  // compared.
  Result<std::string> out = SkipFailedNode(config, "initialize outbound[0]: \"bad\" \\ \xff");
  ASSERT_TRUE(out.ok()) << out.message();
  // The layout and escaping json::encode gives the same object.
  const std::string tag = "q\"\\\u2028/\u00e9\xff";
  json::Value expect = json::Value::object();
  expect.set("config", json::Value::string(R"({"outbounds":[],"x":"\u0000\t\""})"));
  json::Value skipped = json::Value::array();
  // The tag appears twice here: as the first record's tag and as the detail of the second, where
  // it names the cause of the drop.
  for (auto [t, reason, detail] : {std::array<std::string, 3>{tag, "kernel", "\"bad\" \\ \xff"},
                                   std::array<std::string, 3>{"r<&>", "detour", tag}}) {
    json::Value r = json::Value::object();
    r.set("tag", json::Value::string(t));
    r.set("reason", json::Value::string(reason));
    r.set("detail", json::Value::string(detail));
    skipped.items().push_back(r);
  }
  expect.set("skipped", skipped);
  json::EncodeOptions layout;
  // Two spaces and unsorted members are the layout of the answer, so the whole texts can be
  // compared.
  layout.indent = 2;
  layout.sortKeys = false;
  EXPECT_EQ(*out, json::encode(expect, layout));
}

// Positions count from 0 over every outbound, built-in ones included, so 2 is proxy-a. The detail
// loses the level marker, the stage up to its colon, and the blanks and line end after the reason.
TEST(SkipFailedNode, PositionFormDropsNodeWithReasonAlone) {
  std::string config =
      R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
      {"type":"vless","tag":"proxy-a","server":"1.2.3.4"},{"type":"trojan","tag":"proxy-b"}]})";
  Result<Pruned> p =
      skip(config, "FATAL[0000] initialize outbound[2]: parse uuid: invalid length 3  \r\n");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->config, compact(R"({"outbounds":[{"type":"direct","tag":"direct"},
      {"type":"block","tag":"block"},{"type":"trojan","tag":"proxy-b"}]})"));
  EXPECT_EQ(p->skipped,
            std::vector<std::string>{record("proxy-a", "kernel", "parse uuid: invalid length 3")});
}

// Only what stands up to and including the level marker goes, here the date as well. The tag form
// is not cut like "initialize outbound[2]:", so the detail still names the node.
TEST(SkipFailedNode, TagFormKeepsWholeLineAfterLevelMarker) {
  std::string config =
      R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy-a"}]})";
  Result<Pruned> p =
      skip(config, "+0800 2024-01-01 FATAL[0003] start service: outbound/vless[proxy-a]: dial");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->skipped, std::vector<std::string>{record(
                            "proxy-a", "kernel", "start service: outbound/vless[proxy-a]: dial")});
}

// relay-c stands first in the list but is recorded last, because the order follows the detours:
// proxy-a, relay-b, relay-c. The node "keep" names a tag that no node carries, and its detour is
// left as it is.
TEST(SkipFailedNode, DetourChainDropsDependantsInOrder) {
  std::string config = R"({"outbounds":[{"tag":"relay-c","type":"vmess","detour":"relay-b"},
      {"tag":"proxy-a","type":"vless"},{"tag":"relay-b","type":"trojan","detour":"proxy-a"},
      {"tag":"keep","type":"vless","detour":"other"}]})";
  Result<Pruned> p = skip(config, "initialize outbound[1]: boom");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->config,
            compact(R"({"outbounds":[{"tag":"keep","type":"vless","detour":"other"}]})"));
  EXPECT_EQ(p->skipped, (std::vector<std::string>{record("proxy-a", "kernel", "boom"),
                                                  record("relay-b", "detour", "proxy-a"),
                                                  record("relay-c", "detour", "relay-b")}));
}

// "sel" lists the node twice and loses both, along with its default. "empty" had no members
// before, so it refuses nothing. "other" does not list the node and keeps even its odd member 7.
// "custom" has an unfamiliar type but is edited all the same, as the `outbounds` array is what
// makes a group. "plain" has no such array, so its default stays although it names the dropped
// node.
TEST(SkipFailedNode, GroupsLoseTheNodeAndItsDefault) {
  std::string config = R"({"outbounds":[
      {"tag":"sel","type":"selector","outbounds":["proxy-a","proxy-b","proxy-a"],"default":"proxy-a"},
      {"tag":"empty","type":"urltest","outbounds":[]},
      {"tag":"other","type":"urltest","outbounds":["proxy-b",7],"default":"proxy-b"},
      {"tag":"custom","type":"weird","outbounds":["proxy-a",{"x":1}],"default":"proxy-a"},
      {"tag":"plain","type":"vless","default":"proxy-a"},
      {"tag":"proxy-a","type":"vless"},{"tag":"proxy-b","type":"vless"}]})";
  Result<Pruned> p = skip(config, "outbound/vless[proxy-a]");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->config, compact(R"({"outbounds":[
      {"tag":"sel","type":"selector","outbounds":["proxy-b"]},
      {"tag":"empty","type":"urltest","outbounds":[]},
      {"tag":"other","type":"urltest","outbounds":["proxy-b",7],"default":"proxy-b"},
      {"tag":"custom","type":"weird","outbounds":[{"x":1}]},
      {"tag":"plain","type":"vless","default":"proxy-a"},
      {"tag":"proxy-b","type":"vless"}]})"));
}

// The endpoint y hangs off the outbound x, so dependants are followed from one list into the
// other. Both lists stay in the configuration as empty arrays and are not removed.
TEST(SkipFailedNode, DroppingLastNodesLeavesEmptyArrays) {
  Result<Pruned> p = skip(R"({"outbounds":[{"tag":"x","type":"vless"}],
      "endpoints":[{"tag":"y","type":"wireguard","detour":"x"}],"route":{"rules":[{"rules":[{"outbound":"x"}]}]}})",
                          "Outbound[0]: x");
  ASSERT_TRUE(p.ok()) << p.message();
  // Nested rules are not the route's own and do not protect the node.
  EXPECT_EQ(p->config,
            R"({"endpoints":[],"outbounds":[],"route":{"rules":[{"rules":[{"outbound":"x"}]}]}})");
  // No "initialize" or "parse" stands before the position, so there is no stage to cut and the
  // whole line becomes the detail.
  EXPECT_EQ(p->skipped, (std::vector<std::string>{record("x", "kernel", "Outbound[0]: x"),
                                                  record("y", "detour", "x")}));
}

// wg1 has the type "direct", which would be refused among the outbounds. The protection covers
// that list only, so here it is pruned like any other node.
TEST(SkipFailedNode, EndpointsAreNeverProtected) {
  Result<Pruned> p = skip(R"({"outbounds":[{"tag":"direct","type":"direct"}],
      "endpoints":[{"tag":"wg0","type":"wireguard"},{"tag":"wg1","type":"direct"}]})",
                          "ERROR parse endpoint[1]: nope");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->skipped, std::vector<std::string>{record("wg1", "kernel", "nope")});
}

// 98765432109876543210 does not fit in 64 bits, and -1.0e-30 or 1E+2 would lose their spelling on
// the way through a double. The digits have to be carried over as text, at the top level and
// inside nodes alike.
TEST(SkipFailedNode, NumbersKeepEveryDigit) {
  std::string config =
      R"({"n":12345678901234567890,"m":-1.0e-30,"e":1E+2,"outbounds":[{"tag":"a","type":"vless"},{"tag":"b","type":"vless","x":[98765432109876543210]}]})";
  Result<Pruned> p = skip(config, "outbound[0]: x");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(
      p->config,
      R"({"e":1E+2,"m":-1.0e-30,"n":12345678901234567890,"outbounds":[{"tag":"b","type":"vless","x":[98765432109876543210]}]})");
}

// Reading stops after the first complete JSON value, so even an unbalanced brace behind it is no
// error. A value that itself breaks off is one, as the Refusals table shows.
TEST(SkipFailedNode, IgnoresTextAfterTheConfiguration) {
  Result<Pruned> p =
      skip(R"({"outbounds":[{"tag":"a","type":"vless"}]} trailing {garbage)", "outbound[0]: x");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->config, R"({"outbounds":[]})");
}

TEST(SkipFailedNode, Refusals) {
  // Kept without its braces, so that a case can append a route or DNS part. By position: 0 direct,
  // 1 proxy-a, 2 proxy-b, 3 without a tag, 4 sel, 5 lb, 6 relay, 7 with a number as tag, 8 a
  // string. Position 9 is therefore the first that does not exist.
  const std::string nodes =
      R"("outbounds":[{"tag":"direct","type":"direct"},{"tag":"proxy-a","type":"vless"},
      {"tag":"proxy-b","type":"vless"},{"type":"vless"},{"tag":"sel","type":"selector","outbounds":["proxy-a"]},
      {"tag":"lb","type":"loadbalance"},{"tag":"relay","type":"trojan","detour":"proxy-b"},
      {"tag":7,"type":"vless"},"text"])";
  // The cases cover the ways to fail: an entry that is no node, a group left empty, an entry that
  // cannot be found, a line that names none, a route or DNS server in the way, and a configuration
  // that cannot be read. A position too large for a signed 64-bit integer is reported as that
  // type's largest value. The node with the number 7 as tag is not found as "7", as only string
  // tags are matched.
  struct Case {
    std::string config;
    std::string line;
    std::string message;
  } cases[] = {
      {"{" + nodes + "}", "initialize outbound[0]: x", "报错指向的不是节点"},
      {"{" + nodes + "}", "initialize outbound[5]: x", "报错指向的不是节点"},
      {"{" + nodes + "}", "initialize outbound[3]: untagged", "报错指向的不是节点"},
      {"{" + nodes + "}", "initialize outbound[7]: tag is a number", "报错指向的不是节点"},
      {"{" + nodes + "}", "outbound/selector[sel]", "报错指向的不是节点"},
      {"{" + nodes + "}", "initialize outbound[1]: x", "组「sel」只剩这个节点"},
      {"{" + nodes + "}", "initialize outbound[8]: x", "认不出报错指向的那一项"},
      {"{" + nodes + "}", "initialize outbound[9]: x", "配置里没有第 9 个 outbounds"},
      {"{" + nodes + "}", "initialize endpoint[0]: x", "配置里没有第 0 个 endpoints"},
      {"{" + nodes + "}", "outbound[00000000000000000000099999999999999999999]",
       "配置里没有第 9223372036854775807 个 outbounds"},
      {"{" + nodes + "}", "outbound/vless[ghost]: x", "配置里没有 ghost"},
      {"{" + nodes + "}", "endpoint/wireguard[proxy-a]: x", "配置里没有 proxy-a"},
      {"{" + nodes + "}", "outbound/vless[7]: x", "配置里没有 7"},
      {"{" + nodes + "}", "something else went wrong", "报错里认不出是哪个节点"},
      {"{" + nodes + "}", "inbound[1]: x", "报错里认不出是哪个节点"},
      {"{" + nodes + "}", "xoutbound[1]: no word boundary", "报错里认不出是哪个节点"},
      {"{" + nodes + "}", "outbound\v[1]: vertical tab is not white space",
       "报错里认不出是哪个节点"},
      {"{" + nodes + R"(,"route":{"final":"proxy-b"}})", "outbound[2]: x", "兜底直接指着这个节点"},
      {"{" + nodes + R"(,"route":{"rules":[1,{"outbound":"direct"},{"outbound":"proxy-b"}]}})",
       "outbound[2]: x", "有路由规则直接指着这个节点"},
      {"{" + nodes + R"(,"dns":{"servers":[{"tag":"d","detour":"proxy-b"}]}})", "outbound[2]: x",
       "有 DNS 服务器经这个节点"},
      // The dependant relay is refused, which refuses the whole drop.
      {"{" + nodes + R"(,"dns":{"servers":[{"detour":"relay"}]}})", "outbound[2]: x",
       "有 DNS 服务器经这个节点"},
      // Within one drop the group is checked before the route, the route
      // before DNS.
      {"{" + nodes + R"(,"route":{"final":"proxy-a"}})", "outbound[1]: x", "组「sel」只剩这个节点"},
      {"{" + nodes + R"(,"route":{"rules":[{"outbound":"proxy-b"}],"final":"proxy-b"},
          "dns":{"servers":[{"detour":"proxy-b"}]}})",
       "outbound[2]: x", "兜底直接指着这个节点"},
      {"{" + nodes +
           R"(,"route":{"rules":[{"outbound":"proxy-b"}]},"dns":{"servers":[{"detour":"proxy-b"}]}})",
       "outbound[2]: x", "有路由规则直接指着这个节点"},
      {"null", "outbound[0]: x", "配置里没有第 0 个 outbounds"},
      {"", "outbound[0]: x", "配置格式不对:EOF"},
      {"{\"outbounds\":[", "outbound[0]: x", "配置格式不对:EOF"},
      {"[]", "outbound[0]: x", "配置格式不对:cannot unmarshal array into an object"},
      {"\"text\"", "outbound[0]: x", "配置格式不对:cannot unmarshal string into an object"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = SkipFailedNode(c.config, c.line);
    // The result is dereferenced only when the assertion fails, which is exactly when it holds a
    // value to print.
    ASSERT_FALSE(out.ok()) << c.line << " gave " << *out;
    EXPECT_EQ(out.message(), c.message) << c.config << "\n" << c.line;
  }
}

TEST(SkipFailedNode, MalformedConfigCarriesParserMessage) {
  Result<std::string> out = SkipFailedNode("{\"a\":tru}", "outbound[0]: x");
  ASSERT_FALSE(out.ok());
  // rfind with start 0 can match only at the beginning, so this tests for a prefix. The parser's
  // own words are left open; the next check merely wants some to follow.
  EXPECT_EQ(out.message().rfind("配置格式不对:", 0), 0u) << out.message();
  EXPECT_GT(out.message().size(), std::string_view("配置格式不对:").size());
  // A byte-order mark before it leaves the offsets those of the text as
  // handed over.
  Result<std::string> plain = SkipFailedNode("{\"a\" 1}", "outbound[0]: x");
  Result<std::string> marked = SkipFailedNode("\xEF\xBB\xBF{\"a\" 1}", "outbound[0]: x");
  ASSERT_FALSE(plain.ok());
  ASSERT_FALSE(marked.ok());
  size_t at = plain.message().rfind(" at offset ");
  // " at offset " is 11 characters long, so the number starts at `at + 11`.
  ASSERT_NE(at, std::string::npos) << plain.message();
  size_t offset = std::stoul(plain.message().substr(at + 11));
  // The mark takes three bytes: if the plain text fails at offset 5, the marked one must report 8.
  // The rest of the message has to be the same, with nothing after the number.
  EXPECT_EQ(marked.message(), plain.message().substr(0, at + 11) + std::to_string(offset + 3));
}

config::Tree tree(std::string_view text) {
  Result<config::Tree> t = config::parseTree(text);
  EXPECT_TRUE(t.ok()) << t.message() << " in " << text;
  // The entries that failedEntry returns point into this tree, so each test keeps it in a local
  // for as long as it reads them.
  return t.ok() ? std::move(t).value() : config::Tree();
}

TEST(FailedEntry, FindsEntryByPositionThenTag) {
  // The tag "a" is in both lists, so the expected list key shows that the word in the line,
  // outbound or endpoint, picks the list to search.
  config::Tree doc = tree(R"({"outbounds":[{"tag":"a"},{"tag":"b"},{"tag":"c"},{"tag":"d"}],
      "endpoints":[{"tag":"a"},{"tag":"w"}]})");
  // The word is matched in either case, with or without a plural s, and blanks may stand around
  // the brackets and the number. A position anywhere in the line beats a tag form before it; among
  // matches of one form the leftmost counts.
  struct Case {
    std::string line;
    std::string listKey;
    std::string tag;
  } cases[] = {
      {"FATAL[0000] initialize outbound[2]: x", "outbounds", "c"},
      {"Outbound[3]", "outbounds", "d"},
      {"OUTBOUNDS [ 1 ] : spaced", "outbounds", "b"},
      {"initialize endpoint[1]: x", "endpoints", "w"},
      {"ENDPOINTS[0]", "endpoints", "a"},
      {"outbound\t\n[0]", "outbounds", "a"},
      // The long s folds to s under case-insensitive matching.
      {"outbound\xC5\xBF[1]", "outbounds", "b"},
      {"outbound/vless[c]: x", "outbounds", "c"},
      {"Endpoint/WireGuard[a]", "endpoints", "a"},
      // First match counts; the position form wins over an earlier tag form.
      {"outbound/vless[d] then outbound[0]", "outbounds", "a"},
      {"endpoint[1] and outbound[0]", "endpoints", "w"},
      {"outbound/x[b] outbound/y[c]", "outbounds", "b"},
      // Only the tag between the first brackets after the type counts.
      {"outbound/vless[b]]", "outbounds", "b"},
  };
  for (const Case& c : cases) {
    Result<NamedEntry> e = failedEntry(doc.root, c.line);
    ASSERT_TRUE(e.ok()) << c.line << ": " << e.message();
    EXPECT_EQ(e->listKey, c.listKey) << c.line;
    EXPECT_EQ(stringField(*e->node, "tag"), c.tag) << c.line;
  }
}

// The type after the slash must be there and hold no blank, and the brackets must be closed around
// at least one character. The tag itself may contain blanks and is taken as written: "[ c]" looks
// for a tag with a leading space, hence the two spaces in that message.
TEST(FailedEntry, TagFormNeedsTypeAndBrackets) {
  config::Tree doc = tree(R"({"outbounds":[{"tag":"a b"},{"tag":"c"}]})");
  struct Case {
    std::string line;
    std::string message;  // empty: found "a b"
  } cases[] = {
      {"outbound/vless[a b]", ""},
      {"outbound/[c]", "报错里认不出是哪个节点"},
      {"outbound/vl ess[c]", "报错里认不出是哪个节点"},
      {"outbound/vless[]", "报错里认不出是哪个节点"},
      {"outbound/vless[c", "报错里认不出是哪个节点"},
      {"outbound/vless[ c]", "配置里没有  c"},
  };
  for (const Case& c : cases) {
    Result<NamedEntry> e = failedEntry(doc.root, c.line);
    // An empty message marks the one line that must be understood, so the table needs no separate
    // flag for success.
    if (c.message.empty()) {
      ASSERT_TRUE(e.ok()) << c.line << ": " << e.message();
      EXPECT_EQ(stringField(*e->node, "tag"), "a b");
    } else {
      ASSERT_FALSE(e.ok()) << c.line;
      EXPECT_EQ(e.message(), c.message) << c.line;
    }
  }
}

// Two cuts and a trim. For the second case everything through FATAL[0012] goes, then the stage
// "Parse Endpoints [ 3 ] :", which leaves "x" once the blanks are trimmed. Text in front of a
// stage goes with it, and only the first stage is cut, as the line with two of them shows.
TEST(NodeErrorText, StripsLevelMarkerAndStage) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"FATAL[0000] initialize outbound[2]: parse uuid: bad", "parse uuid: bad"},
      {"  +0800 2024-05-06 12:00:00 FATAL[0012]   Parse Endpoints [ 3 ] :  x  ", "x"},
      {"FATAL[0000] start: outbound/vless[a]: dial", "start: outbound/vless[a]: dial"},
      {"initialize outbound[1]: reason", "reason"},
      // Nothing after the stage: the text without the level marker stays.
      {"FATAL[0000] initialize outbound[1]:   ", "initialize outbound[1]:"},
      {"FATAL[0000]", ""},
      {"no marker here", "no marker here"},
      {"FATAL[x] initialize outbound[1]: y", "y"},
      // The first marker ends the prefix.
      {"a FATAL[1] b FATAL[2] c", "b FATAL[2] c"},
      // The stage needs a word boundary and a bracketed position.
      {"reinitialize outbound[1]: y", "reinitialize outbound[1]: y"},
      {"initialize outbound/vless[a]: y", "initialize outbound/vless[a]: y"},
      {"x initialize outbound[1]: y initialize outbound[2]: z", "y initialize outbound[2]: z"},
      {"\u3000 full-width space trimmed \u3000", "full-width space trimmed"},
  };
  // EXPECT lets one run report every line of the table that comes out differently.
  for (const Case& c : cases) EXPECT_EQ(nodeErrorText(c.line), c.text) << c.line;
}

// A byte-order mark before the configuration is skipped.
const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A chain n0 <- n1 <- ... <- n(count-1) through `detour`.
std::string chainConfig(int count) {
  // The direct outbound takes position 0, so n0 is at position 1 and n(i) at i + 1. The route ends
  // at this outbound, which is not part of the chain and so does not stand in the way of the drop.
  std::string s = R"({"outbounds":[{"tag":"direct","type":"direct"})";
  for (int i = 0; i < count; ++i) {
    s += R"(,{"type":"vless","tag":"n)" + std::to_string(i) + "\"";
    // n0 starts the chain and has no detour. With a count of 3, n1 names n0 and n2 names n1, so
    // dropping n0 takes all three.
    if (i > 0) s += R"(,"detour":"n)" + std::to_string(i - 1) + "\"";
    s += "}";
  }
  // The closing brace must stay the last character: LongChainRefusedAtItsEnd inserts a further
  // member just before it.
  return s + R"(],"route":{"final":"direct"}})";
}

// The parameter says whether the configuration starts with a byte-order mark.
class LongDetourChain : public ::testing::TestWithParam<bool> {};

TEST_P(LongDetourChain, DropsOnASmallStack) {
  // Spread over 5000 levels, a stack of 256 KiB leaves about 52 bytes for each, too little for one
  // recursive call per dependant.
  constexpr int kCount = 5000;
  std::string config = (GetParam() ? kByteOrderMark : "") + chainConfig(kCount);
  // Whatever this call sets up on first use is done here and does not count against the small
  // stack below.
  nodeErrorText("warm up the patterns on the main stack");
  std::promise<Result<Pruned>> done;
  // A recursion per dependant would need far more than this.
  ASSERT_TRUE(
      startThread([&] { done.set_value(skip(config, "initialize outbound[1]: gone")); }, 256 << 10)
          .ok());
  // Blocks until the thread has handed over its result, so all checks run on the test's own
  // thread.
  Result<Pruned> p = done.get_future().get();
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->config,
            R"({"outbounds":[{"tag":"direct","type":"direct"}],"route":{"final":"direct"}})");
  // One record for the failed node and 4999 for its dependants. The direct outbound is the only
  // one left.
  ASSERT_EQ(p->skipped.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(p->skipped[0], record("n0", "kernel", "gone"));
  // Each node but the first must name its direct predecessor as the cause, and not the n0 that
  // started it all.
  for (int i = 1; i < kCount; ++i) {
    ASSERT_EQ(p->skipped[static_cast<size_t>(i)],
              record("n" + std::to_string(i), "detour", "n" + std::to_string(i - 1)));
  }
}

// Bool() runs the test with false and true; the function gives the two runs readable names in
// place of numbers.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutMark, LongDetourChain, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "ByteOrderMark" : "Plain"; });

// The objection comes at the very last step: only n4999 is named by a DNS server. Although every
// node before it could go, the whole pruning is refused, and the answer is the message alone.
TEST(SkipFailedNode, LongChainRefusedAtItsEnd) {
  std::string config = chainConfig(5000);
  // Puts the DNS part in front of the closing brace, which makes it a member of the top-level
  // object next to the route.
  config.insert(config.size() - 1, R"(,"dns":{"servers":[{"detour":"n4999"}]})");
  Result<std::string> out = SkipFailedNode(config, "outbound/vless[n0]");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "有 DNS 服务器经这个节点");
}

}  // namespace
}  // namespace ql::qlclient
