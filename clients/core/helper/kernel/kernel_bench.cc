// Start latency of the kernel supervisor with a stand-in kernel that reports
// started at once: a launch (check, spawn, wait for "sing-box started") and a
// reload (check, SIGHUP, wait for the new report). The median of the
// per-start times is reported in the counter "median_ms"; BM_CheckOnly is the
// part of each that is the kernel's own check process.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "clients/core/helper/kernel/kernel.h"
#include "common/fileutil.h"
#include "common/process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string standinKernel() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "standin-kernel";
  return ql::dirName(std::string(buf, static_cast<size_t>(n))) + "/standin-kernel";
}

struct RunDir {
  RunDir() {
    char tmpl[] = "/tmp/ql-kernel-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~RunDir() { std::filesystem::remove_all(path); }
  std::string path;
};

const char kConfig[] = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

void reportMedian(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_Launch(benchmark::State& state) {
  RunDir dir;
  ql::Kernel k(standinKernel(), dir.path, ql::KernelHooks{});
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = k.start(kConfig);
    ms.push_back(since(t0));
    if (!r.ok()) {
      state.SkipWithError(r.message().c_str());
      break;
    }
    state.PauseTiming();
    k.stop();
    state.ResumeTiming();
  }
  reportMedian(state, ms);
}
BENCHMARK(BM_Launch)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Reload(benchmark::State& state) {
  RunDir dir;
  ql::Kernel k(standinKernel(), dir.path, ql::KernelHooks{});
  if (auto r = k.start(kConfig); !r.ok()) {
    state.SkipWithError(r.message().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = k.start(kConfig);
    ms.push_back(since(t0));
    if (!r.ok()) {
      state.SkipWithError(r.message().c_str());
      break;
    }
  }
  k.stop();
  reportMedian(state, ms);
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->Iterations(50);

// The floor under both: one run of the kernel's configuration check, which
// every start and reload makes before anything else.
void BM_CheckOnly(benchmark::State& state) {
  RunDir dir;
  std::string config = dir.path + "/config.json";
  if (!ql::writeFile(config, kConfig, 0600).ok()) {
    state.SkipWithError("write config");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ql::run({standinKernel(), "check", "-c", config, "-D", dir.path, "--disable-color"},
                     {}, ql::Capture::Combined);
    ms.push_back(since(t0));
    if (!r.ok() || !r->success()) {
      state.SkipWithError("check failed");
      break;
    }
  }
  reportMedian(state, ms);
}
BENCHMARK(BM_CheckOnly)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
