#include "clients/core/helper/kernel/hooks.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

PruneFailedNodeFn canned(Result<qlclient::PrunedConfig> out) {
  return [out](std::string_view, std::string_view) { return out; };
}

TEST(PruneFailedNode, RefusesAStepThatCannotMoveOn) {
  const qlclient::skippedNode a{"a", "kernel", "x"};
  struct Case {
    const char* what;
    PruneFailedNodeFn prune;
  } cases[] = {
      {"no hook", nullptr},
      {"refused", canned(Error{"报错里认不出是哪个节点"})},
      {"empty configuration", canned(qlclient::PrunedConfig{"", {a}})},
      {"nothing dropped", canned(qlclient::PrunedConfig{"{}", {}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(pruneFailedNode(c.prune, "{}", "line")) << c.what;
  }
}

TEST(PruneFailedNode, PassesArgumentsAndReturnsTheStep) {
  std::string gotConfig, gotLine;
  PruneFailedNodeFn fn = [&](std::string_view config,
                             std::string_view line) -> Result<qlclient::PrunedConfig> {
    gotConfig = config;
    gotLine = line;
    return qlclient::PrunedConfig{R"({"outbounds":[]})", {{"proxy-a", "kernel", "x"}}};
  };
  std::optional<qlclient::PrunedConfig> p = pruneFailedNode(
      fn, R"({"outbounds":[{"tag":"proxy-a"}]})", "FATAL[0000] initialize outbound[0]: x");
  ASSERT_TRUE(p);
  EXPECT_EQ(gotConfig, R"({"outbounds":[{"tag":"proxy-a"}]})");
  EXPECT_EQ(gotLine, "FATAL[0000] initialize outbound[0]: x");
  EXPECT_EQ(p->config, R"({"outbounds":[]})");
  EXPECT_EQ(p->skipped, (std::vector<qlclient::skippedNode>{{"proxy-a", "kernel", "x"}}));
}

}  // namespace
}  // namespace ql
