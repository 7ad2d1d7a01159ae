/*
 * Checks the scutil reader from the input fed to the tool down to the ordering of array elements.
 * The scutilShow tests use a FakeTools runner and inspect the recorded call, while the others pass
 * dump text straight to parseScutil or scutilParser. Results are then read back through the lookup
 * functions, so those are exercised along the way, including on absent results and null values.
 */
#include "clients/core/helper/sysdns/scutil.h"

#include <gtest/gtest.h>

#include "clients/core/helper/sysdns/testing/fake_tools.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;

using Strings = std::vector<std::string>;

const char* kGlobal =
    "<dictionary> {\n"
    "  PrimaryInterface : en0\n"
    "  PrimaryService : 8F1A2B3C-0000-4000-8000-00000000000A\n"
    "  Router : 192.168.1.1\n"
    "}\n";

TEST(ScutilShow, FeedsOneShowLinePerKeyAndAnswersInOrder) {
  FakeTools tools;
  // Only the second key is given a dump, so a present r[1] beside an absent r[0] shows that
  // answers are matched to keys in the order asked.
  tools.scutilKeys["State:/Network/Global/IPv4"] = kGlobal;
  auto r = scutilShow(tools, {"Setup:/Network/Service/missing", "State:/Network/Global/IPv4"});
  // Both keys must share one run of the tool.
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_EQ(tools.calls[0].argv, Strings{"/usr/sbin/scutil"});
  EXPECT_EQ(tools.calls[0].input,
            "show Setup:/Network/Service/missing\nshow State:/Network/Global/IPv4\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].has_value());
  ASSERT_TRUE(r[1].has_value());
  EXPECT_EQ(r[1]->text("PrimaryService"), "8F1A2B3C-0000-4000-8000-00000000000A");
  EXPECT_EQ(scutilText(r[1], "Router"), "192.168.1.1");
  EXPECT_EQ(scutilText(r[0], "Router"), "");
  EXPECT_EQ(scutilFind(r[0], "Router"), nullptr);
}

TEST(ScutilShow, FailedToolGivesAllAbsent) {
  FakeTools failing;
  // The output is a valid dictionary, so r[0] would be present if the exit status were ignored.
  failing.scutilRaw = kGlobal;
  failing.scutilExit = 1;
  FakeTools missing;
  missing.missing.insert("/usr/sbin/scutil");
  for (FakeTools* tools : {&failing, &missing}) {
    auto r = scutilShow(*tools, {"State:/Network/Global/IPv4", "Setup:/Network/Global/IPv4"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].has_value());
    EXPECT_FALSE(r[1].has_value());
  }
}

TEST(ParseScutil, ResultsFollowTopLevelAnswers) {
  struct Case {
    const char* name;
    std::string out;
    size_t count;
    // Needs `count` elements, since the loop below indexes it up to that number.
    std::vector<bool> present;
  };
  // Answers carry no key names, so a single dictionary for two keys goes to the first one and the
  // second stays absent. Lines that are neither an answer nor the start of one use up no key.
  const Case cases[] = {
      {"absent then table", std::string(sysdnstest::kNoSuchKey) + kGlobal, 2, {false, true}},
      {"one dictionary for two keys", kGlobal, 2, {true, false}},
      {"empty output", "", 2, {false, false}},
      {"noise at top level takes no key", "garbage\n  subKey : x\n" + std::string(kGlobal), 1,
       {true}},
      {"extra answers ignored", std::string(kGlobal) + kGlobal, 1, {true}},
      {"zero keys", kGlobal, 0, {}},
      {"blank lines, tabs and indents", "\n\t  No such key \t\n\n \t<dictionary> {\r\n\t\tA : b\n\n  }\n",
       2, {false, true}},
  };
  for (const Case& c : cases) {
    auto r = parseScutil(c.out, c.count);
    ASSERT_EQ(r.size(), c.count) << c.name;
    for (size_t i = 0; i < c.count; i++) EXPECT_EQ(r[i].has_value(), c.present[i]) << c.name << " " << i;
  }
  // Repeats the last case to look at the content: the "\r" after the opening line is trimmed away,
  // so the line is still recognised.
  auto r = parseScutil("\n\t  No such key \t\n\n \t<dictionary> {\r\n\t\tA : b\n\n  }\n", 2);
  EXPECT_EQ(r[1]->text("A"), "b");
}

TEST(ParseScutil, BodyEntries) {
  auto r = parseScutil(
      "<dictionary> {\n"
      "  Plain : value\n"
      "  Colons : a : b : c\n"
      "  no separator here\n"
      "  Spaced :  two  \n"
      "  Dup : first\n"
      "  Dup : second\n"
      "  Nested : <dictionary> {\n"
      "    Inner : x\n"
      "  }\n"
      "  After : y\n"
      "}\n",
      1);
  ASSERT_TRUE(r[0].has_value());
  const ScutilTable& t = *r[0];
  EXPECT_EQ(t.text("Plain"), "value");
  EXPECT_EQ(t.text("Colons"), "a : b : c");
  EXPECT_EQ(t.find("no separator here"), nullptr);
  // The line is trimmed as a whole; the value keeps its inner blank.
  EXPECT_EQ(t.text("Spaced"), " two");
  EXPECT_EQ(t.text("Dup"), "second");
  ASSERT_NE(t.find("Nested"), nullptr);
  ASSERT_NE(t.find("Nested")->table(), nullptr);
  EXPECT_EQ(t.find("Nested")->table()->text("Inner"), "x");
  // A nested body read as text gives an empty view, not an error.
  EXPECT_EQ(t.text("Nested"), "");
  EXPECT_EQ(t.text("After"), "y");
  // Plain, Colons, Spaced, Dup, Nested and After: the repeated Dup counts once, and the line
  // without a separator adds nothing.
  EXPECT_EQ(t.entries().size(), 6u);
}

TEST(ParseScutil, BodyCutOffKeepsWhatWasRead) {
  // The output stops inside B, with two bodies open. Both are closed at the end of the lines, so B
  // and its element are kept, and the second key gets no answer.
  auto r = parseScutil("<dictionary> {\n  A : 1\n  B : <array> {\n    0 : x\n", 2);
  ASSERT_TRUE(r[0].has_value());
  EXPECT_EQ(r[0]->text("A"), "1");
  EXPECT_EQ(scutilArray(r[0]->find("B")), Strings{"x"});
  EXPECT_FALSE(r[1].has_value());
}

// Output of any shape costs heap, not stack, and a lookup does not scan.
TEST(ParseScutil, DeepNestingAndManyKeys) {
  // A parser or destructor that recursed would need a stack frame for each of these levels.
  constexpr int kDepth = 200000;
  std::string deep = "<dictionary> {\n";
  for (int i = 0; i < kDepth; i++) deep += "K : <dictionary> {\n";
  deep += "Leaf : x\n";
  for (int i = 0; i < kDepth; i++) deep += "}\n";
  // "After" lands in the outermost body only if each "}" closed exactly one level, and the final
  // line must then answer the second key.
  deep += "After : y\n}\nNo such key\n";
  auto r = parseScutil(deep, 2);
  ASSERT_TRUE(r[0].has_value());
  EXPECT_EQ(r[0]->text("After"), "y");
  const ScutilTable* t = &*r[0];
  // The loop stops at a missing level, leaving null for the assertion below to report.
  for (int i = 0; i < kDepth && t; i++) t = t->find("K") ? t->find("K")->table() : nullptr;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text("Leaf"), "x");
  EXPECT_FALSE(r[1].has_value());

  std::string wide = "<dictionary> {\n";
  // The remainder makes the keys repeat: k0 to k9999 are written twice, the others once. So k5 is
  // first 5 and then 30005, while k29999 stays 29999, and 40000 lines leave 30000 entries.
  for (int i = 0; i < 40000; i++) wide += "  k" + std::to_string(i % 30000) + " : " + std::to_string(i) + "\n";
  auto w = parseScutil(wide + "}\n", 1);
  ASSERT_TRUE(w[0].has_value());
  EXPECT_EQ(w[0]->entries().size(), 30000u);
  EXPECT_EQ(w[0]->text("k5"), "30005");
  EXPECT_EQ(w[0]->text("k29999"), "29999");
  // Replacing the value left k5 at the position of its first appearance.
  EXPECT_EQ(w[0]->entries()[5].key, "k5");
}

TEST(ScutilParser, NextSkipsBlankLinesAndTrims) {
  // The trimming covers Unicode white space as well: U+3000 before "b" and U+00A0 after it.
  scutilParser p(" a \n\n\t\n\u3000b\u00a0\n");
  EXPECT_EQ(p.next(), "a");
  EXPECT_EQ(p.next(), "b");
  EXPECT_EQ(p.next(), std::nullopt);
  // Asking again after the end must keep giving nothing.
  EXPECT_EQ(p.next(), std::nullopt);
}

TEST(ScutilArray, OrdersByNumericIndex) {
  std::string body = "<dictionary> {\n  ServiceOrder : <array> {\n";
  // The elements are written backwards, and there are twelve so that sorting the keys as text,
  // which puts "10" before "2", would fail.
  for (int i : {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}) {
    body += "    " + std::to_string(i) + " : v" + std::to_string(i) + "\n";
  }
  body += "  }\n}\n";
  auto r = parseScutil(body, 1);
  Strings want;
  for (int i = 0; i < 12; i++) want.push_back("v" + std::to_string(i));
  EXPECT_EQ(scutilArray(scutilFind(r[0], "ServiceOrder")), want);

  auto two = parseScutil(
      "<dictionary> {\n  ServiceOrder : <array> {\n    0 : X\n    1 : Y\n  }\n}\n", 1);
  const ScutilValue* order = scutilFind(two[0], "ServiceOrder");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->table()->entries().size(), 2u);
  EXPECT_EQ(scutilArray(order), (Strings{"X", "Y"}));
}

TEST(ScutilArray, LeavesOutWhatIsNotAnElement) {
  auto r = parseScutil(
      "<dictionary> {\n"
      "  Text : plain\n"
      "  Arr : <array> {\n"
      "    2 : c\n"
      "    1 : <dictionary> {\n"
      "      K : v\n"
      "    }\n"
      "    name : n\n"
      "    -1 : minus\n"
      "    +3 : plus\n"
      "    007 : seven\n"
      "    +-4 : bad\n"
      "    99999999999999999999 : huge\n"
      "    - : dash\n"
      "    0 : a\n"
      "  }\n"
      "}\n",
      1);
  // The indexes that remain are -1, 0, 2, 3 and 7, in that order. Element 1 is a table, and
  // "name", "+-4", "-" and the number too large for 64 bits are not valid indexes.
  EXPECT_EQ(scutilArray(scutilFind(r[0], "Arr")),
            (Strings{"minus", "a", "c", "plus", "seven"}));
  // A text value, a missing key and a null pointer all read as an empty array.
  EXPECT_EQ(scutilArray(scutilFind(r[0], "Text")), Strings{});
  EXPECT_EQ(scutilArray(scutilFind(r[0], "Missing")), Strings{});
  EXPECT_EQ(scutilArray(nullptr), Strings{});
}

}  // namespace
}  // namespace ql
