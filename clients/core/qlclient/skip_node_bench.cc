// Failed-node pruning on a configuration of the size a large subscription
// produces: 5,000 proxy nodes of the common kinds, groups that list them all,
// route rules and DNS servers; about 2.4 MB written compact with sorted
// members. The target is 10 ms per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/core/qlclient/skip_node.h"
#include "clients/core/qlclient/share_config.h"
#include "common/json_encode.h"
#include "common/testing/json_value.h"

namespace {

using ql::json::Value;

Value str(std::string s) { return Value::string(std::move(s)); }
Value num(long n) { return Value::number(std::to_string(n)); }

// Joins texts by appending: GCC 12 at -O3 reports a false -Wrestrict on
// chains of operator+ that start with a literal.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// The elements of an initializer list are const, so each value is copied into the object, nested
// ones once per level.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}

Value strings(std::initializer_list<const char*> items) {
  Value a = Value::array();
  for (const char* s : items) a.items().push_back(str(s));
  return a;
}

// These names are also the tags of the regional groups. Node tags add a number, so the two never
// collide.
const char* const kRegions[] = {"香港 HK", "日本 JP", "新加坡 SG", "美国 US", "台湾 TW",
                                "韩国 KR", "英国 UK", "德国 DE",   "法国 FR", "加拿大 CA"};
// Must equal the number of entries in kRegions: tagOf and realisticConfig index the array with it,
// and a larger value would read past the end.
constexpr int kRegionCount = 10;

// Repeatable filler digits: the same seed gives the same text, so each run measures the same
// configuration. With 32-bit unsigned, hex(0, 2) is "0c": the states are 12345 and 3554416254, and
// bits 16 to 19 of them are 0 and 12.
std::string hex(unsigned seed, int len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < len; ++i) {
    // Unsigned arithmetic wraps by definition, so the overflow here is well defined. The digit is
    // taken from higher bits because the low bits of such a generator repeat after a few steps.
    seed = seed * 1103515245u + 12345u;
    s.push_back(kDigits[(seed >> 16) & 15]);
  }
  return s;
}

// Cuts 32 digits into groups of 8, 4, 4, 4 and 12. The version and variant digits are not set, so
// only the shape is that of a UUID.
std::string uuid(unsigned seed) {
  std::string h = hex(seed, 32);
  std::string_view v = h;
  return cat({v.substr(0, 8), "-", v.substr(8, 4), "-", v.substr(12, 4), "-", v.substr(16, 4), "-",
              v.substr(20)});
}

// Groups, detours and error lines all rebuild a node's tag from its number, so the format may
// change only here. tagOf(2430) is "香港 HK 244 | 2430": 2430 % 10 picks the region and 2430 / 10 +
// 1 the count within it. The tag must not contain "]", which ends the tag in the pattern for error
// lines.
std::string tagOf(int i) {
  return cat({kRegions[i % kRegionCount], " ", std::to_string(i / kRegionCount + 1), " | ",
              std::to_string(i)});
}

Value tls(const std::string& host, bool reality, unsigned seed) {
  Value t =
      obj({{"enabled", Value::boolean(true)},
           {"server_name", str(host)},
           {"insecure", Value::boolean(false)},
           {"alpn", strings({"h2", "http/1.1"})},
           {"utls", obj({{"enabled", Value::boolean(true)}, {"fingerprint", str("chrome")}})}});
  if (reality) {
    // The two seeds differ, or short_id would repeat the first eight digits of public_key.
    t.set("reality", obj({{"enabled", Value::boolean(true)},
                          {"public_key", str(hex(seed, 43))},
                          {"short_id", str(hex(seed + 7, 8))}}));
  }
  return t;
}

// The kind follows i % 3 while the node type follows i % 4, so both callers meet all three kinds:
// the vmess nodes 1, 5 and 9 get grpc, http and ws.
Value transport(int i, const std::string& host) {
  if (i % 3 == 0) {
    return obj({{"type", str("ws")},
                {"path", str(cat({"/ray/", hex(static_cast<unsigned>(i), 10)}))},
                {"headers", obj({{"Host", str(host)}})},
                {"max_early_data", num(2048)},
                {"early_data_header_name", str("Sec-WebSocket-Protocol")}});
  }
  if (i % 3 == 1)
    return obj({{"type", str("grpc")},
                {"service_name", str(cat({"grpc-", hex(static_cast<unsigned>(i), 6)}))}});
  return obj({{"type", str("http")}, {"host", strings({"cdn.example.com"})}, {"path", str("/h2")}});
}

// Types rotate by i % 4, which gives 1,250 of each among 5,000 nodes. Relays are the nodes with i
// % 97 == 5, 52 of them, and each goes through node i - 5. That target is a multiple of 97 and so
// never a relay itself, which keeps these chains one step deep; for example 2430 goes through
// 2425.
Value node(int i) {
  auto seed = static_cast<unsigned>(i);
  std::string host = cat({"n", std::to_string(i), ".", hex(seed, 8), ".example-cdn.net"});
  Value n = obj({{"tag", str(tagOf(i))},
                 {"server", str(host)},
                 {"server_port", num(443 + i % 2000)},
                 {"tcp_fast_open", Value::boolean(i % 2 == 0)}});
  switch (i % 4) {
    case 0:
      n.set("type", str("vless"));
      n.set("uuid", str(uuid(seed)));
      n.set("flow", str("xtls-rprx-vision"));
      n.set("packet_encoding", str("xudp"));
      n.set("tls", tls(host, true, seed));
      break;
    case 1:
      n.set("type", str("vmess"));
      n.set("uuid", str(uuid(seed)));
      n.set("security", str("auto"));
      n.set("alter_id", num(0));
      n.set("tls", tls(host, false, seed));
      n.set("transport", transport(i, host));
      break;
    case 2:
      n.set("type", str("trojan"));
      n.set("password", str(hex(seed, 24)));
      n.set("tls", tls(host, false, seed));
      n.set("transport", transport(i, host));
      break;
    default:
      n.set("type", str("shadowsocks"));
      n.set("method", str("2022-blake3-aes-128-gcm"));
      n.set("password", str(cat({hex(seed, 24), "=="})));
      n.set("multiplex", obj({{"enabled", Value::boolean(true)},
                              {"protocol", str("h2mux")},
                              {"max_connections", num(4)},
                              {"padding", Value::boolean(false)}}));
  }
  // A few relays reach their server through another node.
  if (i % 97 == 5) n.set("detour", str(tagOf(i - 5)));
  return n;
}

// `count` is the bound on node numbers, not the number of members: first 5, step 10 and count 5000
// list nodes 5, 15 and so on up to 4995, which is 500 members.
Value group(const char* type, std::string tag, int first, int step, int count) {
  Value members = Value::array();
  for (int i = first; i < count; i += step) members.items().push_back(str(tagOf(i)));
  Value g = obj({{"type", str(type)}, {"tag", str(std::move(tag))}, {"outbounds", members}});
  // Compared as a string_view, since == on two char pointers would compare addresses.
  if (std::string_view(type) == "urltest") {
    g.set("url", str("https://www.gstatic.com/generate_204"));
    g.set("interval", str("10m"));
    g.set("tolerance", num(50));
  } else {
    g.set("default", str(tagOf(first)));
  }
  return g;
}

// The rules name only "direct" and the group "proxy". A top-level rule naming a dropped node would
// make dropNode refuse, and the benchmark would end in an error.
Value routeRules() {
  Value rules = Value::array();
  rules.items().push_back(obj({{"protocol", str("dns")}, {"action", str("hijack-dns")}}));
  rules.items().push_back(
      obj({{"ip_is_private", Value::boolean(true)}, {"outbound", str("direct")}}));
  for (int i = 0; i < 40; ++i) {
    // Of the 40 rules, 14 go to direct and 26 to proxy.
    rules.items().push_back(obj({{"rule_set", strings({"geosite-a", "geosite-b"})},
                                 {"domain_suffix", strings({".example.org", ".example.net"})},
                                 {"outbound", str(i % 3 ? "proxy" : "direct")}}));
  }
  return rules;
}

// The order of the outbounds matters: the 14 entries put in first place node i at index 14 + i,
// and the error lines below rely on that. Adding or removing an entry ahead of the nodes means
// changing the positions in those lines.
std::string realisticConfig(int nodes, int indent) {
  Value outbounds = Value::array();
  outbounds.items().push_back(obj({{"type", str("direct")}, {"tag", str("direct")}}));
  outbounds.items().push_back(obj({{"type", str("block")}, {"tag", str("block")}}));
  // This group and the next list all nodes and the regional ones a tenth each, so 5,000 nodes give
  // 15,000 member names to check. The groups are also large enough that losing two nodes empties
  // none, which dropNode would refuse.
  outbounds.items().push_back(group("selector", "proxy", 0, 1, nodes));
  outbounds.items().push_back(group("urltest", "auto", 0, 1, nodes));
  for (int r = 0; r < kRegionCount; ++r)
    outbounds.items().push_back(group("urltest", kRegions[r], r, kRegionCount, nodes));
  for (int i = 0; i < nodes; ++i) outbounds.items().push_back(node(i));

  // The detours name a group and the direct outbound, because a DNS server whose detour is a
  // dropped node is a reason to refuse.
  Value servers = Value::array();
  servers.items().push_back(obj({{"tag", str("remote")},
                                 {"address", str("https://1.1.1.1/dns-query")},
                                 {"detour", str("proxy")}}));
  servers.items().push_back(
      obj({{"tag", str("local")}, {"address", str("223.5.5.5")}, {"detour", str("direct")}}));
  Value root = obj({
      {"log", obj({{"level", str("info")}, {"timestamp", Value::boolean(true)}})},
      {"dns",
       obj({{"servers", servers}, {"final", str("remote")}, {"strategy", str("ipv4_only")}})},
      {"inbounds", Value::array()},
      {"outbounds", outbounds},
      {"route", obj({{"rules", routeRules()},
                     {"final", str("proxy")},
                     {"auto_detect_interface", Value::boolean(true)}})},
      {"experimental", obj({{"cache_file", obj({{"enabled", Value::boolean(true)}})}})},
  });
  ql::json::EncodeOptions o;
  o.indent = indent;
  return ql::json::encode(root, o);
}

// Compact, as one pruning round hands it to the next.
const std::string& config5000() {
  static const std::string c = realisticConfig(5000, 0);
  return c;
}

// Indented, as the sanitiser hands it to the first round.
const std::string& config5000Indented() {
  static const std::string c = realisticConfig(5000, 2);
  return c;
}

// `prune` is any callable that takes the configuration and the line and returns a Result. It gets
// the same text each time, since pruning edits a tree of its own and not the input.
template <class Prune>
void runWith(benchmark::State& state, Prune prune, const std::string& config,
             const std::string& line) {
  for (auto _ : state) {
    auto out = prune(config, line);
    if (!out.ok()) {
      state.SkipWithError(out.message().c_str());
      // SkipWithError does not leave the loop by itself, so the return is needed; it also skips
      // the counters.
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["config_bytes"] = static_cast<double>(config.size());
  // Counts the bytes of input, so the reported rate is configuration text read per second,
  // whatever the size of the output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config.size()));
}

void run(benchmark::State& state, const std::string& config, const std::string& line) {
  runWith(state, ql::qlclient::SkipFailedNode, config, line);
}

// Node 2,425 (outbounds index 2,439, after two plain outbounds and twelve
// groups) has the relay node 2,430 hanging off it: two nodes go.
void BM_SkipFailedNode_Position(benchmark::State& state) {
  // The position pattern is tried first and finds 2439, which is 14 + 2425. For the record, the
  // level pattern removes everything through "FATAL[0000]", date included, and the stage pattern
  // the next part, leaving "parse uuid: invalid length".
  run(state, config5000(),
      "+0800 2024-05-06 12:00:00 FATAL[0000] initialize outbound[2439]: parse uuid: invalid "
      "length");
}
BENCHMARK(BM_SkipFailedNode_Position)->Unit(benchmark::kMillisecond);

void BM_SkipFailedNode_Tag(benchmark::State& state) {
  // No bracketed position follows "outbound" here, so the search falls to the tag pattern and
  // compares tags from the front of the list up to index 2514. No relay goes through node 2500, so
  // one node is dropped.
  run(state, config5000(),
      "FATAL[0000] start service: outbound/vless[" + tagOf(2500) + "]: dial tcp");
}
BENCHMARK(BM_SkipFailedNode_Tag)->Unit(benchmark::kMillisecond);

// The worst dependant case: every node hangs off the previous one.
void BM_SkipFailedNode_DetourChain5000(benchmark::State& state) {
  // Node n0 has no detour and each later one names its predecessor. There are no groups, rules or
  // DNS servers that could make dropNode refuse.
  static const std::string chain = [] {
    std::string s = R"({"outbounds":[{"tag":"direct","type":"direct"})";
    for (int i = 0; i < 5000; ++i) {
      s += R"(,{"type":"vless","server":"example.com","server_port":443,"tag":"n)" +
           std::to_string(i) + "\"";
      if (i > 0) s += R"(,"detour":"n)" + std::to_string(i - 1) + "\"";
      s += "}";
    }
    return s + "]}";
  }();
  // Index 0 is "direct", so position 1 is n0. All 5,000 nodes go, with one "kernel" record and
  // 4,999 "detour" records, and only "direct" stays.
  run(state, chain, "initialize outbound[1]: x");
}
BENCHMARK(BM_SkipFailedNode_DetourChain5000)->Unit(benchmark::kMillisecond);

void BM_SkipFailedNode_Indented(benchmark::State& state) {
  // Names the same node as the compact run, so the difference in time comes mainly from reading
  // the added white space.
  run(state, config5000Indented(), "FATAL[0000] initialize outbound[2439]: parse uuid");
}
BENCHMARK(BM_SkipFailedNode_Indented)->Unit(benchmark::kMillisecond);

// The typed form the helper calls: no string escaping of the configuration
// and no text for the helper to read back.
void BM_PruneFailedNode_Position(benchmark::State& state) {
  // The same two nodes go as in BM_SkipFailedNode_Position, so the two times can be set side by
  // side.
  runWith(state, ql::qlclient::pruneFailedNode, config5000(),
          "FATAL[0000] initialize outbound[2439]: parse uuid: invalid length");
}
BENCHMARK(BM_PruneFailedNode_Position)->Unit(benchmark::kMillisecond);

// Reading and compact writing alone on the same text: the bulk of pruning.
void BM_Parse(benchmark::State& state) {
  // The result is a temporary, so freeing the tree is part of each measured round.
  for (auto _ : state) benchmark::DoNotOptimize(ql::qlclient::parseConfigObject(config5000()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_EncodeCompact(benchmark::State& state) {
  // Read once before the loop, so that only the writing is timed.
  ql::config::Tree tree = *ql::qlclient::parseConfigObject(config5000());
  ql::config::EncodeStyle style;
  // Keep these settings in step with encoded() in skip_node.cc, or the figure no longer stands for
  // the writing step of pruning. That function also passes a size hint, which this call does not.
  style.compact = true;
  style.literalNumbers = true;
  for (auto _ : state) benchmark::DoNotOptimize(ql::config::encodeTree(tree.root, style));
}
BENCHMARK(BM_EncodeCompact)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --dump writes the generated configuration for inspection.
  if (argc == 2 && std::string_view(argv[1]) == "--dump") {
    // Handled before the library sees the arguments, which would otherwise report --dump as
    // unrecognized. The length is passed explicitly, and no line feed is added.
    std::fwrite(config5000().data(), 1, config5000().size(), stdout);
    return 0;
  }
  // Initialize takes the library's own flags out of argv, so whatever is left for the next check
  // is unknown.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
