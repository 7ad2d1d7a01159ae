#!/usr/bin/env bash
# Builds the whole tree three times and runs every test in each build:
#   - GCC, Release: the build the demo and the benchmarks use, and GCC's
#     warnings at full optimisation (-Werror holds);
#   - Clang with AddressSanitizer+UndefinedBehaviorSanitizer, which also
#     builds the fuzz targets, replays their seeds and fuzzes each for a
#     few seconds;
#   - Clang with ThreadSanitizer.
# Then the checks of the Mac build that Linux can make. Needs root: the
# helper's end-to-end tests run it in a private mount namespace. Each
# stage's time is printed at the end, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cores=$(nproc)
# Most end-to-end tests wait on the helper, its tools and the stand-in
# kernel, and no test measures time: three tests a core keep the cores busy
# while most of them wait.
test_jobs=$((3 * cores))

# A compiler cache outside the tree speeds up a repeated run; a cold run
# must fit the budget without it. Precompiled headers are cached only with
# pch_defines.
if command -v ccache >/dev/null && [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

stage_names=()
stage_wall=()
stage_cpu=()
current=""
started=$SECONDS
# CPU seconds (user + system) of every process this script has waited for:
# the machine is shared, so a stage's wall time alone says little.
cpu() {
  local f
  read -ra f </proc/$$/stat
  echo $(((f[15] + f[16]) / $(getconf CLK_TCK)))
}
report() {
  local rc=$? i
  printf '\n== stage times (wall, CPU of its processes) ==\n'
  for i in "${!stage_names[@]}"; do
    printf '%-24s %5d s %6d s\n' "${stage_names[$i]}" "${stage_wall[$i]}" "${stage_cpu[$i]}"
  done
  [[ -n $current ]] && printf '%-24s %5d s  FAILED\n' "$current" $((SECONDS - stage_start))
  printf '%-24s %5d s %6d s\n' total $((SECONDS - started)) "$(cpu)"
  printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  return "$rc"
}
trap report EXIT
stage() {  # NAME COMMAND...
  current=$1
  shift
  printf '\n== %s ==\n' "$current"
  stage_start=$SECONDS
  local cpu0
  cpu0=$(cpu)
  "$@"
  stage_names+=("$current")
  stage_wall+=($((SECONDS - stage_start)))
  stage_cpu+=($(($(cpu) - cpu0)))
  current=""
}

build() {  # PRESET [CMAKE OPTIONS]
  cmake --preset "$@" >/dev/null
  cmake --build --preset "$1" -j "$cores"
}
tests() {  # PRESET
  ctest --preset "$1" -j "$test_jobs"
}

# GCC builds without precompiled headers: its warnings at -O3 follow what
# it inlines, and a precompiled header changes that (a false -Warray-bounds
# in std::string), so the warning build stays the build developers make.
stage "release: build" build release
stage "release: tests" tests release
for preset in asan tsan; do
  stage "$preset: build" build "$preset" -DQL_PCH=ON
  stage "$preset: tests" tests "$preset"
done

stage "macOS: packaging" bash scripts/check-packaging.sh build/release
# The whole Mac build, cross-compiled against Apple's libc headers: every
# source for both architectures with the warnings as errors, the products
# linked as Mach-O and their load commands checked. Zig and the third-party
# libraries built for macOS are cached outside the clone; QL_MACOS_CROSS=0
# leaves the stage out of a developer's run.
if [[ ${QL_MACOS_CROSS:-1} != 0 ]]; then
  stage "macOS: cross-build" env QL_JOBS="$cores" bash scripts/check-macos-cross.sh build/macos-cross
fi
