// Failed-node pruning: when the kernel's configuration check names one broken
// proxy node, drop that node and every node whose `detour` leads through it,
// or refuse when something the configuration points at directly would break.
//
// Every function here is pure apart from the compiled patterns, which are
// built on first use and only read afterwards; any thread may call them.
// Errors carry the library's Chinese messages, which the helper logs but does
// not pass on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_tree.h"

namespace ql::qlclient {

// The record of one dropped node. Encoded with its members in the order
// tag, reason, detail.
struct skippedNode {
  std::string tag;
  std::string reason;  // "kernel" for the node the error line names, "detour" for a dependant
  std::string detail;  // "kernel": the cleaned error text; "detour": the tag its detour named

  bool operator==(const skippedNode&) const = default;
};

// One pruning step's outcome.
struct PrunedConfig {
  // Compact JSON: object members in ascending byte order (a name repeated
  // in an object keeps only its last value, as the kernel reads it),
  // numbers exactly as written in the input, and "<", ">", "&" escaped.
  std::string config;
  std::vector<skippedNode> skipped;  // in the order dropped; never empty
};

// Appends `node` as compact JSON, members in the order tag, reason, detail.
void appendCompact(std::string& out, const skippedNode& node);

// Drops the node that `line` (the last line of a failed check) names, with
// its dependants, from the configuration text `config`. Fails with one of
// the Chinese messages of failedEntry and dropNode, with "配置格式不对:..."
// when `config` is not a JSON object (parseConfigObject), or with "报错指向的不是节点" when the named entry has no tag or
// is a protected outbound (direct, block, dns, selector, urltest,
// loadbalance).
Result<PrunedConfig> pruneFailedNode(std::string_view config, std::string_view line);

// The library's outward form of pruneFailedNode: its result as a JSON object
// written with two-space indentation,
//   {"config": <the pruned configuration, in a string>,
//    "skipped": [<one skippedNode per dropped node, in the order dropped>]}
// and the same errors.
Result<std::string> SkipFailedNode(std::string_view config, std::string_view line);

// The entry an error line names: the list it is in ("outbounds" or
// "endpoints") and the node object itself, which points into the tree that
// was searched and lives as long as that tree is unchanged.
struct NamedEntry {
  std::string listKey;
  const config::Node* node = nullptr;
};

// Finds the entry that `line` names in `root`, by position ("outbound[3]",
// tried first) or by tag ("outbound/vless[proxy-a]"). Fails with
// "配置里没有第 N 个 outbounds", "认不出报错指向的那一项" (the position holds
// no object), "配置里没有 TAG" or "报错里认不出是哪个节点".
Result<NamedEntry> failedEntry(const config::Node& root, std::string_view line);

// The error line without its level marker ("FATAL[0000]") and, when that
// leaves something, without the stage prefix ("initialize outbound[2]:"),
// trimmed of white space.
std::string nodeErrorText(std::string_view line);

// Removes every node tagged `tag` from the root's "outbounds" and "endpoints"
// arrays and from every group's member list (a group's `default` naming it is
// deleted), then drops in the same way, depth first, each node whose `detour`
// named a dropped node, appending one "detour" record per such drop to
// `records`. Fails, leaving `root` unchanged, with "组「G」只剩这个节点" when a
// group would be left without members, "兜底直接指着这个节点" when the route's
// `final` names a dropped node, "有路由规则直接指着这个节点" for a top-level
// route rule, or "有 DNS 服务器经这个节点" for a DNS server's `detour`; on
// failure `records` holds the records made up to the refused drop. An empty
// `tag` drops nothing.
Status dropNode(config::Node& root, std::string_view tag, std::vector<skippedNode>* records);

}  // namespace ql::qlclient
