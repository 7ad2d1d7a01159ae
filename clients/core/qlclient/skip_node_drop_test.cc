// The drop pass held against a literal reading of it on the general JSON
// tree, written and encoded independently of the configuration tree.
#include "clients/core/qlclient/skip_node_drop.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "clients/core/qlclient/share_config.h"
#include "clients/core/qlclient/skip_node.h"
#include "common/json_encode.h"
#include "common/testing/json_last_wins.h"
#include "common/testing/json_value.h"

namespace ql::qlclient {
namespace {

// The general tree of `text`, read as the configuration tree reads it.
json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.message() << " in " << text;
  // EXPECT rather than ASSERT, because a function that returns a value cannot hold an ASSERT. The
  // failure is recorded and an empty value lets the caller go on without reading an absent result.
  if (!v.ok()) return json::Value();
  // The generator sometimes writes one name twice in an object, and the last is to count. Without
  // this step literalDrop could work on other members than dropNode does for the same text.
  testing::keepLastOfEachName(*v);
  return std::move(v).value();
}

config::Tree tree(std::string_view text) {
  Result<config::Tree> t = config::parseTree(text);
  EXPECT_TRUE(t.ok()) << t.message() << " in " << text;
  return t.ok() ? std::move(t).value() : config::Tree();
}

// The form pruning writes.
std::string compactOf(const config::Node& root) {
  // The tests compare this text byte for byte with what json::encode gives for the general tree,
  // so both settings are needed to reach that encoder's default form.
  config::EncodeStyle style;
  style.compact = true;
  style.literalNumbers = true;
  return config::encodeTree(root, style);
}

const std::vector<json::Value>& arrayField(const json::Value* obj, std::string_view key) {
  // The result is a reference, so the empty answer has to outlive the call. A null object, an
  // absent key and a value that is no array all end here, which lets literalDrop loop over rules
  // and servers without checks of its own.
  static const std::vector<json::Value> kNone;
  const json::Value* v = obj ? obj->find(key) : nullptr;
  return (v && v->isArray()) ? v->items() : kNone;
}

// The pass exactly as described: one recursive call per dropped tag.
Status literalDrop(json::Value& root, const std::string& tag, std::vector<skippedNode>* records) {
  // Every carrier of the tag leaves both lists before dependants are collected, so a node whose
  // detour is its own tag is not noted. It also ends rings: with a and b naming each other,
  // dropping a leads to b, and by then no a is left to note.
  for (std::string_view key : {"outbounds", "endpoints"}) {
    json::Value* list = root.find(key);
    if (!list || !list->isArray()) continue;
    json::Value kept = json::Value::array();
    for (json::Value& v : list->items()) {
      if (!(v.isObject() && v.stringField("tag") == tag)) kept.items().push_back(v);
    }
    *list = kept;
  }
  // Copies, not views: the recursive calls at the end replace the lists that these tags are read
  // from.
  std::vector<std::string> dependants;
  for (std::string_view key : {"outbounds", "endpoints"}) {
    json::Value* list = root.find(key);
    if (!list || !list->isArray()) continue;
    for (json::Value& v : list->items()) {
      if (!v.isObject()) continue;
      if (v.stringField("detour") == tag) dependants.emplace_back(v.stringField("tag"));
      json::Value* members = v.find("outbounds");
      if (!members || !members->isArray()) continue;
      json::Value kept = json::Value::array();
      // Tells a group emptied by this drop from one that had no members before. A group with an
      // empty list never sets this and so refuses nothing.
      bool listed = false;
      for (json::Value& m : members->items()) {
        if (m.isString() && m.text() == tag) {
          listed = true;
        } else {
          kept.items().push_back(m);
        }
      }
      if (listed && kept.items().empty()) {
        // The tree is left half edited here, as the callers read it only after a success.
        return Error{"组「" + std::string(v.stringField("tag")) + "」只剩这个节点"};
      }
      *members = kept;
      // Reached only for objects whose `outbounds` is an array. A `default` on any other node
      // stays, even when it names the dropped tag.
      if (v.stringField("default") == tag) v.erase("default");
    }
  }
  // The order of these checks decides the message when several apply: groups first, then the
  // route's final, its rules, and DNS servers last.
  if (const json::Value* route = root.find("route"); route && route->isObject()) {
    if (route->stringField("final") == tag) return Error{"兜底直接指着这个节点"};
    for (const json::Value& r : arrayField(route, "rules")) {
      if (r.stringField("outbound") == tag) return Error{"有路由规则直接指着这个节点"};
    }
  }
  for (const json::Value& s : arrayField(root.find("dns"), "servers")) {
    if (s.stringField("detour") == tag) return Error{"有 DNS 服务器经这个节点"};
  }
  for (const std::string& d : dependants) {
    if (d.empty()) continue;
    // Recorded before the recursive call, so a dependant that is then refused still has its
    // record. If two nodes tagged c hang off a, c is recorded twice, and the second call finds
    // nothing more to remove.
    records->push_back(skippedNode{d, "detour", tag});
    if (Status s = literalDrop(root, d, records); !s.ok()) return s;
  }
  return Status();
}

// Small random configurations over a handful of tags, so that duplicates,
// rings, shared groups and refusals all turn up.
class ConfigMaker {
 public:
  explicit ConfigMaker(uint32_t seed) : rng_(seed) {}

  json::Value make() {
    json::Value root = json::Value::object();
    // Between 0 and 11 entries here and, when present, 0 to 3 endpoints, so empty lists occur as
    // well.
    root.set("outbounds", list(pick(12)));
    if (chance(50)) root.set("endpoints", list(pick(4)));
    // Appended to the members directly, so that the text holds the name twice and the second list
    // is the one that counts.
    if (chance(3)) root.members().push_back(json::Member{"outbounds", list(2)});
    if (chance(40)) {
      json::Value route = json::Value::object();
      if (chance(30)) route.set("final", str(tag()));
      json::Value rules = json::Value::array();
      for (int i = pick(3); i > 0; --i) rules.items().push_back(obj("outbound", str(tag())));
      // This rule names its outbound one level further down. Neither pass may look there, so it
      // must not cause a refusal.
      if (chance(30)) rules.items().push_back(obj("rules", nested()));
      route.set("rules", rules);
      root.set("route", route);
    }
    if (chance(30)) {
      json::Value servers = json::Value::array();
      for (int i = pick(3); i > 0; --i) servers.items().push_back(obj("detour", str(tag())));
      root.set("dns", obj("servers", servers));
    }
    return root;
  }
  // Seven tags shared by up to 11 outbounds make repeated tags and rings common. The test also
  // draws the tag to drop from here, so that tag may belong to no node at all.
  std::string tag() {
    static const char* const kTags[] = {"a", "b", "c", "d", "e", "f", "g"};
    return kTags[pick(7)];
  }

 private:
  // Gives 0 to n-1, so n must be at least 1. chance(5) is true for the draws 0 to 4 out of 100.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  static json::Value str(std::string s) { return json::Value::string(std::move(s)); }
  static json::Value obj(std::string_view key, json::Value v) {
    json::Value o = json::Value::object();
    o.set(key, std::move(v));
    return o;
  }
  json::Value nested() {
    json::Value a = json::Value::array();
    a.items().push_back(obj("outbound", str(tag())));
    return a;
  }
  json::Value node() {
    json::Value n = json::Value::object();
    // Of 20 draws, 0 gives a tag that is a number, 1 gives no tag, and 2 to 19 give a string tag.
    // The first two make nodes that cannot be dropped by tag and are not followed as dependants.
    int t = pick(20);
    if (t == 0) {
      n.set("tag", json::Value::number("1"));
    } else if (t > 1) {
      n.set("tag", str(tag()));
    }
    if (chance(70)) n.set("detour", str(tag()));
    if (chance(35)) {
      json::Value members = json::Value::array();
      for (int i = pick(4); i > 0; --i) {
        // A member that is no string matches no tag, so a group holding one cannot be emptied.
        members.items().push_back(chance(10) ? json::Value::number("2") : str(tag()));
      }
      n.set("outbounds", members);
      if (chance(50)) n.set("default", str(tag()));
    }
    // Repeated member names: the last one counts.
    if (chance(4)) n.members().push_back(json::Member{"tag", str(tag())});
    if (chance(4)) n.members().push_back(json::Member{"default", str(tag())});
    // An empty list as the last word turns a filled group into an empty one, and a plain node into
    // a group.
    if (chance(4)) n.members().push_back(json::Member{"outbounds", json::Value::array()});
    return n;
  }
  json::Value list(int n) {
    json::Value a = json::Value::array();
    // About one entry in 20 is a string, which both passes have to step over and keep in place.
    for (int i = 0; i < n; ++i) a.items().push_back(chance(5) ? str("not a node") : node());
    return a;
  }

  std::mt19937 rng_;
};

TEST(DropNode, MatchesTheLiteralPass) {
  int successes = 0, refusals = 0, longPasses = 0;
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    ConfigMaker maker(seed);
    json::EncodeOptions layout;
    // Members stay in the order generated, since their order in the text decides which of two
    // equal names counts.
    layout.sortKeys = false;
    std::string text = json::encode(maker.make(), layout);
    std::string tag = maker.tag();
    json::Value expectRoot = parsed(text);
    config::Tree doc = tree(text);
    std::string before = compactOf(doc.root);
    // Both lists start with a record that is already there, which shows that a drop appends to the
    // caller's records and leaves earlier ones alone.
    std::vector<skippedNode> expect{{"seed", "x", "y"}}, got{{"seed", "x", "y"}};
    Status want = literalDrop(expectRoot, tag, &expect);
    Status have = dropNode(doc.root, tag, &got);
    SCOPED_TRACE("seed " + std::to_string(seed) + " tag " + tag + " config " + text);
    // Compares the two encoders on the untouched configuration first, so that a later mismatch can
    // only come from the drop itself.
    ASSERT_EQ(before, json::encode(parsed(text)));
    ASSERT_EQ(have.ok(), want.ok()) << have.message() << " / " << want.message();
    ASSERT_EQ(have.message(), want.message());
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].tag, expect[i].tag) << i;
      ASSERT_EQ(got[i].reason, expect[i].reason) << i;
      ASSERT_EQ(got[i].detail, expect[i].detail) << i;
    }
    if (want.ok()) {
      ASSERT_EQ(compactOf(doc.root), json::encode(expectRoot));
      ++successes;
    } else {
      ASSERT_EQ(compactOf(doc.root), before) << "a refused drop changes nothing";
      ++refusals;
    }
    if (got.size() > 2) ++longPasses;  // two or more dependants
  }
  // The generator must exercise both outcomes and real dependant trees.
  EXPECT_GT(successes, 1000);
  EXPECT_GT(refusals, 300);
  EXPECT_GT(longPasses, 200);
}

// The helper takes the typed result and the outside world the text: both
// must say the same.
void expectTypedIsTextUnpacked(const std::string& text, std::string_view config,
                               std::string_view line) {
  Result<PrunedConfig> typed = pruneFailedNode(config, line);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next seed.
  ASSERT_TRUE(typed.ok()) << typed.message();
  json::Value v = parsed(text);
  EXPECT_EQ(typed->config, v.stringField("config"));
  const std::vector<json::Value>& records = v.find("skipped")->items();
  ASSERT_EQ(typed->skipped.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(typed->skipped[i].tag, records[i].stringField("tag"));
    EXPECT_EQ(typed->skipped[i].reason, records[i].stringField("reason"));
    EXPECT_EQ(typed->skipped[i].detail, records[i].stringField("detail"));
  }
}

// The whole of pruning on text: the entry the line names (failedEntry has
// tests of its own), then the literal pass on the general tree.
TEST(SkipFailedNode, MatchesTheLiteralPassOnText) {
  int prunedOk = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    ConfigMaker maker(seed);
    json::EncodeOptions layout;
    layout.sortKeys = false;
    layout.indent = static_cast<int>(seed % 3);
    std::string text = json::encode(maker.make(), layout);
    // A second generator, so that drawing the position does not shift the tags that the maker
    // hands out.
    std::mt19937 rng(seed);
    // With at most 11 outbounds, positions 11 to 13 are out of range for every seed, which brings
    // in the errors for an absent position.
    int n = std::uniform_int_distribution<int>(0, 13)(rng);
    // One seed in four uses the tag form, one an endpoint position from 0 to 3, and the other two
    // an outbound position.
    std::string line = seed % 4 == 0   ? "outbound/vless[" + maker.tag() + "]"
                       : seed % 4 == 1 ? "FATAL[0] parse endpoint[" + std::to_string(n % 4) + "]: e"
                                       : "initialize outbound[" + std::to_string(n) + "]: x";
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + line + " " + text);
    Result<std::string> got = SkipFailedNode(text, line);

    config::Tree doc = tree(text);
    Result<NamedEntry> entry = failedEntry(doc.root, line);
    if (!entry.ok()) {
      // An entry that cannot be found must come out of SkipFailedNode with the message of
      // failedEntry unchanged.
      ASSERT_EQ(got.message(), entry.message());
      continue;
    }
    std::string tag(stringField(*entry->node, "tag"));
    std::string type(stringField(*entry->node, "type"));
    // Built-in outbounds and groups cannot be pruned. The list matters as well as the type: an
    // endpoint of type "direct" counts as a node.
    bool isProtected = entry->listKey == "outbounds" &&
                       (type == "direct" || type == "block" || type == "dns" || type == "selector" ||
                        type == "urltest" || type == "loadbalance");
    if (tag.empty() || isProtected) {
      ASSERT_EQ(got.message(), "报错指向的不是节点");
      continue;
    }
    json::Value expectRoot = parsed(text);
    // The failed node's own record comes from pruning and not from the drop, so it is put in
    // before literalDrop appends the dependants.
    std::vector<skippedNode> expect{{tag, "kernel", nodeErrorText(line)}};
    if (Status want = literalDrop(expectRoot, tag, &expect); !want.ok()) {
      ASSERT_EQ(got.message(), want.message());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.message();
    Result<PrunedConfig> typed = pruneFailedNode(text, line);
    ASSERT_TRUE(typed.ok()) << typed.message();
    ASSERT_EQ(typed->config, json::encode(expectRoot));
    ASSERT_EQ(typed->skipped, expect);
    expectTypedIsTextUnpacked(*got, text, line);
    ++prunedOk;
  }
  // Many seeds leave the loop early through a refusal. This bound shows that the comparison of
  // whole results was really reached often enough.
  EXPECT_GT(prunedOk, 200);
}

// Dropping a notes b and c together, but c waits until everything below b is done. The records
// therefore run b, d, c, although d stands after c in the list.
TEST(DropNode, DependantsDepthFirst) {
  // a <- b <- d and a <- c: b's branch is finished before c.
  config::Tree doc = tree(R"({"outbounds":[{"tag":"b","detour":"a"},{"tag":"c","detour":"a"},
      {"tag":"a"},{"tag":"d","detour":"b"},{"tag":"keep"}]})");
  std::vector<skippedNode> records;
  ASSERT_TRUE(dropNode(doc.root, "a", &records).ok());
  // Three records for four dropped nodes: the tag passed in gets none from dropNode.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].tag + "<" + records[0].detail, "b<a");
  EXPECT_EQ(records[1].tag + "<" + records[1].detail, "d<b");
  EXPECT_EQ(records[2].tag + "<" + records[2].detail, "c<a");
  EXPECT_EQ(compactOf(doc.root), R"({"outbounds":[{"tag":"keep"}]})");
}

TEST(DropNode, RefusalOfFirstReachedBranchWins) {
  // d (inside b's branch) empties group g; c, reached later, is the route's
  // final. The pass ends at d with the records made so far.
  config::Tree doc = tree(R"({"outbounds":[{"tag":"b","detour":"a"},{"tag":"c","detour":"a"},
      {"tag":"a"},{"tag":"d","detour":"b"},{"tag":"g","outbounds":["d"]}],"route":{"final":"c"}})");
  std::string before = compactOf(doc.root);
  std::vector<skippedNode> records;
  EXPECT_EQ(dropNode(doc.root, "a", &records).message(), "组「g」只剩这个节点");
  // The steps are a 0, b 1, d 2 and c 3. Group g empties at step 2 and the route objects at step
  // 3, so the lower step gives the message, and the records stop with d, the refused one.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, "b");
  EXPECT_EQ(records[1].tag, "d");
  EXPECT_EQ(compactOf(doc.root), before);
}

// The steps are a 0, g 1 and b 2. The last member of g goes at step 2, after g itself went at step
// 1, so there is no group left to be emptied.
TEST(DropNode, GroupDroppedBeforeItEmptiesIsNoRefusal) {
  // g lists only b, but g itself hangs off a and is dropped first.
  config::Tree doc = tree(R"({"outbounds":[{"tag":"g","detour":"a","outbounds":["b"]},
      {"tag":"b","detour":"a"},{"tag":"a"}]})");
  std::vector<skippedNode> records;
  ASSERT_TRUE(dropNode(doc.root, "a", &records).ok());
  EXPECT_EQ(compactOf(doc.root), R"({"outbounds":[]})");
}

// An absent tag and an empty detour both read as the empty string. A plain comparison would remove
// the first node and note x as its dependant; neither may happen.
TEST(DropNode, EmptyTagDropsNothing) {
  config::Tree doc = tree(R"({"outbounds":[{"type":"vless"},{"tag":"x","detour":""}]})");
  std::string before = compactOf(doc.root);
  std::vector<skippedNode> records;
  EXPECT_TRUE(dropNode(doc.root, "", &records).ok());
  EXPECT_EQ(compactOf(doc.root), before);
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace ql::qlclient
