#include "common/json_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_encode.h"

namespace ql::config {
namespace {

std::string compact(const Node& n) {
  // The encoder's layout without line breaks, for short expectations.
  std::string out;
  for (char c : encodeTree(n)) {
    if (c != '\n' && c != ' ') out.push_back(c);
  }
  return out;
}

TEST(Tree, MembersAreSortedByBytes) {
  auto t = parseTree(R"({"b":1,"a":{"z":true,"y":null},"B":2,"\u00e9":3,"aa":[3,1,2]})");
  ASSERT_TRUE(t.ok()) << t.message();
  std::string keys;
  for (const Member& m : t->root.fields()) keys += std::string(m.key()) + ",";
  EXPECT_EQ(keys, "B,a,aa,b,\xc3\xa9,");
  EXPECT_EQ(compact(t->root), R"({"B":2,"a":{"y":null,"z":true},"aa":[3,1,2],"b":1,"é":3})");
}

TEST(Tree, RepeatedNamesKeepTheLastValue) {
  // Both sort paths: the short one for a few members, std::sort beyond 16.
  std::string many = "{";
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"k":1,"a":0,"k":2,"k":3})", R"({"a":0,"k":3})"},
      {R"({"k":{"x":1},"k":[],"z":{"y":1,"y":null}})", R"({"k":[],"z":{"y":null}})"},
      // Names written as one text are one name: each invalid byte is
      // written (and read by the kernel) as U+FFFD, and so is U+FFFD.
      {"{\"de\xfc\xa0" "ault\":1,\"a\":0,\"de\xfd\xa1" "ault\":2}", R"({"a":0,"de\ufffd\ufffdault":2})"},
      {"{\"de\xfc" "ault\":1,\"de\xef\xbf\xbd" "ault\":2,\"de\xfd" "ault\":3,\"deault\":4}",
       R"({"deault":4,"de\ufffdault":3})"},
      {"{\"longer_than_eight_\xfc\":1,\"longer_than_eight_\xfd\":2,\"longer_than_eight_\":3}",
       R"({"longer_than_eight_":3,"longer_than_eight_\ufffd":2})"},
      {many.substr(0, many.size() - 1) + ",\"\xfe\":1,\"\xff\":2}",
       R"({"k0":20,"k1":21,"k10":30,"k11":31,"k12":32,"k13":33,"k14":34,"k15":35,"k16":36,)"
             R"("k17":37,"k18":38,"k19":39,"k2":22,"k3":23,"k4":24,"k5":25,"k6":26,"k7":27,"k8":28,"k9":29)" R"(,"\ufffd":2})"},
      {many, R"({"k0":20,"k1":21,"k10":30,"k11":31,"k12":32,"k13":33,"k14":34,"k15":35,"k16":36,)"
             R"("k17":37,"k18":38,"k19":39,"k2":22,"k3":23,"k4":24,"k5":25,"k6":26,"k7":27,"k8":28,"k9":29)" "}"},
  };
  for (const auto& c : cases) {
    auto t = parseTree(c.json);
    ASSERT_TRUE(t.ok()) << t.message();
    EXPECT_EQ(compact(t->root), c.want) << c.json;
  }
}

TEST(Tree, MembersSortAsAnOrderedMapOfTheirNames) {
  // Names of every length around the eight bytes compared at once, made of
  // pieces that share prefixes, hold NUL and DEL bytes or characters beyond
  // ASCII; the members come out as an ordered map of the names, by the
  // encoder's order, would hold them, each with its last value.
  const std::string pieces[] = {"a", "b", "ab", std::string(1, '\0'), "\x7f", "\xc3\xa9", "\xe9\xa6\x99", "z"};
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; round++) {
    auto before = [](const std::string& x, const std::string& y) { return json::nameBefore(x, y); };
    std::map<std::string, int, decltype(before)> want(before);
    std::string doc = "{";
    for (size_t m = rng() % 24; m > 0; m--) {
      std::string name;
      for (size_t k = rng() % 7; k > 0; k--) name += pieces[rng() % std::size(pieces)];
      int value = static_cast<int>(rng() % 1000);
      want.insert_or_assign(name, value);
      json::appendString(doc, name);
      // In steps: GCC 12 at -O3 reports a false -Wrestrict for ":" + text.
      doc += ':';
      doc += std::to_string(value);
      doc += ',';
    }
    if (doc.size() > 1) doc.pop_back();
    doc += "}";
    auto t = parseTree(doc);
    ASSERT_TRUE(t.ok()) << t.message();
    std::vector<std::pair<std::string, int>> got;
    for (const Member& m : t->root.fields()) got.emplace_back(m.key(), std::stoi(std::string(m.value.str())));
    std::vector<std::pair<std::string, int>> ordered(want.begin(), want.end());
    ASSERT_EQ(got, ordered) << doc;
    for (const auto& [name, value] : want) {
      const Node* found = Tree::find(t->root, name);
      ASSERT_NE(found, nullptr) << doc;
      EXPECT_EQ(found->str(), std::to_string(value));
    }
  }
}

TEST(Tree, FindEraseSet) {
  auto t = parseTree(R"({"log":{"output":"x","level":"warn"},"b":[1],"d":4})");
  ASSERT_TRUE(t.ok());
  Node& root = t->root;
  Node* log = Tree::find(root, "log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(Tree::find(root, "missing"), nullptr);
  EXPECT_EQ(Tree::find(*Tree::find(root, "b"), "x"), nullptr);  // not an object

  Tree::erase(*log, "output");
  Tree::erase(*log, "absent");
  EXPECT_EQ(compact(root), R"({"b":[1],"d":4,"log":{"level":"warn"}})");

  t->set(*log, "level", t->text("info"));
  t->set(root, "c", t->text("new"));
  t->set(root, "a", t->text("first"));
  t->set(root, "z", t->text("last"));
  // The root's members have moved; what lies below them has not.
  log = Tree::find(root, "log");
  t->set(*log, "path", t->text("/p"));
  EXPECT_EQ(compact(root),
            R"({"a":"first","b":[1],"c":"new","d":4,"log":{"level":"info","path":"/p"},"z":"last"})");

  Node empty;
  empty.kind = Kind::Object;
  t->set(empty, "only", t->text(""));
  EXPECT_EQ(compact(empty), R"({"only":""})");
}

TEST(Tree, AnyRootAndReaderFailures) {
  auto t = parseTree(R"(["x", 1])");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->root.kind, Kind::Array);
  EXPECT_EQ(t->root.elements()[0].str(), "x");
  EXPECT_EQ(parseTree("{\"a\":").message(), "EOF");
}

TEST(Tree, LargeBlocksAndManyTexts) {
  // Blocks larger than an arena chunk, and texts added after parsing.
  std::string doc = "{\"a\":[";
  for (int i = 0; i < 50000; i++) {
    if (i) doc += ',';
    doc += std::to_string(i);
  }
  doc += "]}";
  auto t = parseTree(doc);
  ASSERT_TRUE(t.ok());
  Node* a = Tree::find(t->root, "a");
  ASSERT_EQ(a->size, 50000u);
  EXPECT_EQ(a->elements()[49999].str(), "49999");
  for (int i = 0; i < 300; i++) {
    std::string key = "k";
    key += std::to_string(i);
    t->set(t->root, key, t->text(std::string(40, 'x')));
  }
  EXPECT_EQ(t->root.size, 301u);
  EXPECT_EQ(Tree::find(t->root, "k123")->str(), std::string(40, 'x'));
  EXPECT_EQ(Tree::find(t->root, "a")->size, 50000u);
}

TEST(Tree, DeepTreesNeedNoStack) {
  constexpr size_t kDepth = 200000;
  std::string doc;
  for (size_t i = 0; i < kDepth; i++) doc += "{\"a\":[";
  for (size_t i = 0; i < kDepth; i++) doc += "]}";
  auto t = parseTree(doc);
  ASSERT_TRUE(t.ok());
  const Node* n = &t->root;
  size_t depth = 0;
  while (n->isObject()) {
    n = &n->fields()[0].value;
    depth++;
    if (n->size) n = &n->elements()[0];
  }
  EXPECT_EQ(depth, kDepth);
}

}  // namespace
}  // namespace ql::config

namespace ql::config {
namespace {

// The tree of `json`, its texts marked plain where the reader found them
// so, or (`checked`) with every mark taken off, as a writer that knows
// nothing of a text must look at it.
Tree readTree(const std::string& json, bool checked) {
  TokenReader reader(json);
  TreeBuilder builder(reader.storage());
  Status s = reader.readValue(builder);
  EXPECT_TRUE(s.ok()) << json << ": " << s.message();
  Tree tree = builder.take();
  if (checked) {
    std::vector<Node*> work{&tree.root};
    while (!work.empty()) {
      Node* n = work.back();
      work.pop_back();
      n->plain = false;
      if (n->isArray()) {
        for (Node& e : n->elements()) work.push_back(&e);
      } else if (n->isObject()) {
        for (Member& m : n->fields()) {
          m.namePlain = false;
          work.push_back(&m.value);
        }
      }
    }
  }
  return tree;
}

TEST(EncodeTree, TextsMarkedPlainAreWrittenAsCheckedOnes) {
  // Names and texts of every length up to a few blocks, each byte class a
  // writer treats apart, raw or escaped, at every place.
  const std::string bytes[] = {"a", "Z", "<", ">", "&", "'", "/", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xef\xbf\xbd",
                               "\xff", "\\n", "\\u0001", "\\\"", "\\\\", "\\u2028", "~"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    auto text = [&] {
      std::string t;
      size_t n = rng() % 40;
      t += '"';
      for (size_t i = 0; i < n; i++) {
        if (rng() % 3) {
          t += static_cast<char>('a' + rng() % 26);
        } else {
          t += bytes[rng() % std::size(bytes)];
        }
      }
      t += '"';
      return t;
    };
    // Built piece by piece: GCC 12 at -O3 warns falsely on a literal + string.
    std::string json = "{";
    for (const char* sep : {":[", ",", "],", ":{", ":", "}}"}) {
      json += text();
      json += sep;
    }
    Tree fast = readTree(json, false), checked = readTree(json, true);
    for (EncodeStyle style : {EncodeStyle{}, EncodeStyle{true, false, false}, EncodeStyle{false, false, true}}) {
      ASSERT_EQ(encodeTree(fast.root, style), encodeTree(checked.root, style)) << json;
    }
  }
}

}  // namespace
}  // namespace ql::config
