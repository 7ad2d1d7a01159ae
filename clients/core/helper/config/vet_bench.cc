// Vetting throughput on a realistic multi-megabyte configuration.
//
//   vet_bench [benchmark flags]     times sanitizeConfig and its phases
//   vet_bench --write-config=FILE   writes the configuration it vets
//   vet_bench --vet=N               vets it N times, for a profiler to count
//
// The configuration (about 2.4 MB) holds 5,000 outbound nodes of six kinds
// with TLS and transport objects, selectors and url tests listing them,
// route rules, and rule sets with relative paths below the run directory,
// which the benchmark creates in a temporary data directory.
#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json_encode.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/paths.h"
#include "clients/core/helper/config/sanitize.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/fileutil.h"

namespace ql {
namespace {

const char* const kRegions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇰🇷 韩国", "🇬🇧 英国", "🇩🇪 德国"};
const char* const kCodes[] = {"hk", "jp", "us", "sg", "tw", "kr", "uk", "de"};

std::string num(size_t n) { return std::to_string(n); }

std::string tagOf(size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %04zu%s", kRegions[i % 8], i, i % 2 ? " IEPL" : "");
  return buf;
}

std::string uuidOf(size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08zx-1d3c-4b2a-9f8e-%012zx", i * 2654435761u % 0xffffffffu, i * 40503u);
  return buf;
}

std::string host(size_t i) { return std::string(kCodes[i % 8]) + num(i % 97) + ".nodes.example.net"; }

std::string tls(size_t i, bool reality) {
  std::string s = R"({"enabled":true,"server_name":")" + host(i) + R"(","utls":{"enabled":true,"fingerprint":"chrome"})";
  if (reality) {
    s += R"(,"reality":{"enabled":true,"public_key":"Zk1xR2ZpV1N0cW9aQ0pnN2tLdnpXbHRfRk1sWDk2dHc","short_id":"6ba85179e30d4fc2"})";
  } else {
    s += R"(,"alpn":["h2","http/1.1"])";
  }
  return s + "}";
}

std::string node(size_t i) {
  std::string head = R"({"tag":")" + tagOf(i) + R"(","server":")" + host(i) + R"(","server_port":)" + num(443 + i % 2000);
  switch (i % 6) {
    case 0:
      return head + R"(,"type":"vmess","uuid":")" + uuidOf(i) + R"(","security":"auto","alter_id":0,"tls":)" + tls(i, false) +
             R"(,"transport":{"type":"ws","path":"/ray?ed=2048","headers":{"Host":")" + host(i) +
             R"("},"max_early_data":2048}})";
    case 1:
      return head + R"(,"type":"vless","uuid":")" + uuidOf(i) + R"(","flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":)" +
             tls(i, true) + "}";
    case 2:
      return head + R"(,"type":"trojan","password":"p)" + uuidOf(i) + R"(","tls":)" + tls(i, false) +
             R"(,"transport":{"type":"grpc","service_name":"TunService","idle_timeout":"15s","ping_timeout":"15s"},"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4,"min_streams":4,"padding":false}})";
    case 3:
      return head + R"(,"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0LXBhc3N3b3Jk)" + num(i) +
             R"(==","udp_over_tcp":{"enabled":false,"version":2}})";
    case 4:
      return head + R"(,"type":"hysteria2","up_mbps":)" + num(50 + i % 50) + R"(,"down_mbps":)" + num(200 + i % 300) +
             R"(,"obfs":{"type":"salamander","password":"obfs-)" + num(i) + R"("},"password":")" + uuidOf(i) + R"(","tls":)" +
             tls(i, false) + "}";
    default:
      return head + R"(,"type":"tuic","uuid":")" + uuidOf(i) + R"(","password":"tuic-)" + num(i) +
             R"(","congestion_control":"bbr","udp_relay_mode":"native","zero_rtt_handshake":false,"heartbeat":"10s","tls":)" +
             tls(i, false) + R"(,"transport":{"type":"http","host":[")" + host(i) + R"("],"path":"/h2-tunnel","method":"PUT"}})";
  }
}

std::string tagList(size_t n, size_t step, size_t offset) {
  std::string s = "[";
  for (size_t i = offset; i < n; i += step) {
    if (s.size() > 1) s += ",";
    s += '"';
    s += tagOf(i);
    s += '"';
  }
  return s + "]";
}

std::string makeConfig(size_t outbounds) {
  std::string s = R"({"log":{"level":"info","timestamp":true,"output":"box.log"},)";
  s += R"("dns":{"servers":[{"tag":"local","address":"local","detour":"direct"},{"tag":"remote","address":"https://1.1.1.1/dns-query","detour":"proxy"},{"tag":"fakeip","address":"fakeip"},{"tag":"block","address":"rcode://success"}],)";
  s += R"("rules":[{"outbound":"any","server":"local"},{"rule_set":["geosite-cn","geosite-apple"],"server":"local"},{"query_type":["A","AAAA"],"server":"fakeip"}],)";
  s += R"("final":"remote","strategy":"ipv4_only","independent_cache":true,"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}},)";
  s += R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"utun233","inet4_address":"172.19.0.1/30","mtu":9000,"auto_route":true,"strict_route":true,"stack":"mixed","sniff":true,"sniff_override_destination":false},)";
  s += R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890,"set_system_proxy":false}],)";
  s += R"("outbounds":[)";
  s += R"({"type":"selector","tag":"proxy","outbounds":)" + tagList(outbounds, 1, 0) + R"(,"default":")" + tagOf(0) + R"("},)";
  s += R"({"type":"urltest","tag":"auto","outbounds":)" + tagList(outbounds, 1, 0) + R"(,"url":"https://www.gstatic.com/generate_204","interval":"3m","tolerance":50,"idle_timeout":"30m"},)";
  for (size_t r = 0; r < 8; r++) {
    s += R"({"type":"urltest","tag":")" + std::string(kRegions[r]) + R"(","outbounds":)" + tagList(outbounds, 8, r) +
         R"(,"interval":"5m","tolerance":100},)";
  }
  s += R"({"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"dns","tag":"dns-out"})";
  for (size_t i = 0; i < outbounds; i++) s += "," + node(i);
  s += "],";
  s += R"("route":{"rules":[{"protocol":"dns","outbound":"dns-out"},{"ip_is_private":true,"outbound":"direct"},)";
  s += R"({"process_path":["/Applications/Telegram.app/Contents/MacOS/Telegram"],"outbound":"proxy"},)";
  s += R"({"rule_set":["geosite-cn","geoip-cn"],"outbound":"direct"},{"clash_mode":"global","outbound":"proxy"}],"rule_set":[)";
  for (size_t k = 0; k < 160; k++) {
    if (k) s += ",";
    std::string name = (k % 2 ? "geoip-" : "geosite-") + std::string(kCodes[k % 8]) + "-" + num(k);
    if (k % 4 == 3) {
      s += R"({"type":"remote","tag":")" + name + R"(","format":"binary","url":"https://rules.example.org/)" + name +
           R"(.srs","download_detour":"proxy","update_interval":"24h"})";
    } else {
      s += R"({"type":"local","tag":")" + name + R"(","format":"binary","path":"rulesets/)" + name + R"(.srs"})";
    }
  }
  s += R"(],"final":"proxy","auto_detect_interface":true},)";
  s += R"("experimental":{"cache_file":{"enabled":true,"path":"cache.db","store_fakeip":true},)";
  s += R"("clash_api":{"external_controller":"127.0.0.1:9090","external_ui":"ui","external_ui_download_url":"https://example.org/ui.zip","secret":"s3cr3t","default_mode":"rule"}}})";
  return s;
}


constexpr size_t kOutbounds = 5000;

const std::string& benchConfig() {
  static const std::string config = makeConfig(kOutbounds);
  return config;
}

// A data directory with its run directory and a few of the rule sets.
struct DataDir {
  DataDir() {
    char tmpl[] = "/tmp/vet_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    data = tmpl;
    run = data + "/run";
    mkdir(run.c_str(), 0700);
    mkdir((run + "/rulesets").c_str(), 0755);
    for (const char* f : {"geosite-hk-0.srs", "geoip-jp-1.srs", "geosite-us-2.srs"}) {
      if (!writeFile(run + "/rulesets/" + f, "srs", 0644).ok()) std::abort();
    }
  }
  ~DataDir() {
    std::string cmd = "rm -rf '" + data + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", data.c_str());
  }
  std::string data, run;
};

const DataDir& dataDir() {
  static const DataDir dir;
  return dir;
}

// On a shared machine single runs wander; the median of several is steady.
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(8)->ReportAggregatesOnly(true);
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchConfig().size()));
}

// The whole vetting: validation, decoding, cleaning, confinement, encoding.
void BM_SanitizeConfig(benchmark::State& state) {
  const std::string& config = benchConfig();
  std::vector<std::string> allowed{dataDir().data};
  for (auto _ : state) {
    Result<std::string> out = sanitizeConfig(config, allowed, dataDir().run);
    if (!out.ok()) {
      state.SkipWithError(out.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  setBytes(state);
}
BENCHMARK(BM_SanitizeConfig)->Apply(repeated);

// The phases on their own, to see where the time goes.
void BM_ValidateOnly(benchmark::State& state) {
  for (auto _ : state) {
    config::TokenReader reader(benchConfig());
    Status s = validateConfigKeys(reader);
    benchmark::DoNotOptimize(s.ok());
  }
  setBytes(state);
}
BENCHMARK(BM_ValidateOnly)->Apply(repeated);

// What the vetting reads with: the tree built, the names judged by object.
void BM_ReadTree(benchmark::State& state) {
  for (auto _ : state) {
    config::TokenReader reader(benchConfig());
    OptionNameCheck names;
    config::TreeBuilder builder(reader.storage(), &names);
    Status s = reader.readValue(builder);
    config::Tree tree = builder.take();
    benchmark::DoNotOptimize(s.ok());
    benchmark::DoNotOptimize(tree.root.size);
  }
  setBytes(state);
}
BENCHMARK(BM_ReadTree)->Apply(repeated);

void BM_CheckPaths(benchmark::State& state) {
  Result<config::Tree> tree = config::parseTree(benchConfig());
  std::vector<std::string> allowed{dataDir().data};
  for (auto _ : state) {
    Status s = checkPaths(tree->root, allowed, dataDir().run);
    benchmark::DoNotOptimize(s.ok());
  }
  setBytes(state);
}
BENCHMARK(BM_CheckPaths)->Apply(repeated);

void BM_Encode(benchmark::State& state) {
  Result<config::Tree> tree = config::parseTree(benchConfig());
  for (auto _ : state) {
    std::string out = config::encodeTree(tree->root, benchConfig().size());
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state);
}
BENCHMARK(BM_Encode)->Apply(repeated);

}  // namespace
}  // namespace ql

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc hands the top of its heap back to the system when a free leaves
  // more there than its trim threshold, which it raises to twice the
  // largest block it had mapped apart. A round of vetting frees the copy of
  // the input, the tree and the vetted text, together about that much:
  // whether they end up in one block at the top, and the next round faults
  // every page in again (four times the vetting's time), depends on where
  // small allocations happen to land, and comes and goes with unrelated
  // changes. Fixed thresholds keep the rounds to the vetting's own work.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  constexpr std::string_view kWrite = "--write-config=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    ql::Status s = ql::writeFile(argv[1] + kWrite.size(), ql::benchConfig(), 0644);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return 1;
    }
    return 0;
  }
  constexpr std::string_view kVet = "--vet=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kVet)) {
    long rounds = std::strtol(argv[1] + kVet.size(), nullptr, 10);
    std::vector<std::string> allowed{ql::dataDir().data};
    for (long i = 0; i < rounds; i++) {
      ql::Result<std::string> out = ql::sanitizeConfig(ql::benchConfig(), allowed, ql::dataDir().run);
      if (!out.ok()) {
        std::fprintf(stderr, "%s\n", out.message().c_str());
        return 1;
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
