// The client-library calls the kernel supervisor makes, injected so the entry
// point wires the real ones (failed-node pruning, the Google CN rewrite) and
// tests substitute fakes, and the two wrappers that interpret their results.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ql {

struct KernelHooks {
  // Given the configuration and the last line of a failed check, the JSON
  // object {"config": "<pruned configuration>", "skipped": [entries...]}.
  std::function<Result<std::string>(std::string_view config, std::string_view line)>
      skipFailedNode;
  // Starts, restarts or stops the Google CN responder for this configuration.
  std::function<Status(std::string_view config)> applyGoogleCn;
  // Stops the responder if it runs.
  std::function<void()> stopGoogleCn;
};

using SkipFailedNodeFn = decltype(KernelHooks::skipFailedNode);
using ApplyGoogleCnFn = decltype(KernelHooks::applyGoogleCn);

// One successful pruning step.
struct Pruning {
  std::string config;                // the configuration to check next
  std::vector<std::string> skipped;  // dropped entries, raw JSON texts as received
};

// Runs `skip` on the configuration and the failed check's last line. Missing
// (not ok) when there is no `skip`, it fails, or its result is not an object
// with a string "config" that is non-empty and an array "skipped". Each entry
// is the element's text byte for byte as in the result, never re-encoded.
std::optional<Pruning> skipFailedNode(const SkipFailedNodeFn& skip, std::string_view config,
                                      std::string_view line);

// Runs `apply` on the final configuration; a failure is logged as
// "google cn rewrite: %v" and otherwise ignored.
void applyGoogleCn(const ApplyGoogleCnFn& apply, std::string_view config);

// The raw texts of the elements of the array that is the first top-level
// member named `key` of the JSON object `text`, which must already have
// parsed as valid JSON. Empty when there is no such array.
std::vector<std::string> rawArrayMember(std::string_view text, std::string_view key);

}  // namespace ql
