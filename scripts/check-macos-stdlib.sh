#!/usr/bin/env bash
# The oldest SDK the Mac build supports is macOS 12.0's (Xcode 13.1), whose
# libc++ is version 12000. The cross-build cannot see its limits: Zig brings
# libc++ 16, without Apple's availability marks. So every file the Mac build
# compiles (the sources of the cross-build's compile database and every
# project header they include, from the compiler's dependency records) is
# searched for the C++20 library features that the 12.0 SDK's libc++ lacks
# or marks unavailable, each found so by compiling against that SDK. The
# search sees names, not types: a floating-point std::to_chars is left to
# scripts/check-macos-sdk.sh, run by hand where a real SDK is at hand, and
# every defaulted operator<=> is refused, whatever its members.
#   scripts/check-macos-stdlib.sh [CROSS_BUILD_DIR]   (its arm64 tree)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tree=${1:-build/macos-cross}/arm64
[[ -f $tree/compile_commands.json ]] || { echo "no cross-build at $tree" >&2; exit 1; }
mapfile -t files < <(
  { python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
      "$tree/compile_commands.json"
    ninja -C "$tree" -t deps | sed -n 's|^ *\(/.*\)|\1|p'; } |
  while read -r f; do
    f=$(realpath -m -- "$f")
    if [[ $f == "$root/"* && $f != "$root/build/"* && -f $f ]]; then echo "${f#"$root/"}"; fi
  done | sort -u)
(( ${#files[@]} > 50 )) || { echo "only ${#files[@]} files found in $tree" >&2; exit 1; }

# pattern (extended regular expression) | why
features=(
  'std::bit_cast|[^_[:alnum:]]bit_cast<|std::bit_cast (not in it)'
  '#include <(latch|barrier|semaphore)>|<latch>, <barrier>, <semaphore> (marked unavailable)'
  'std::(latch|barrier|counting_semaphore|binary_semaphore)[^_[:alnum:]]|latch, barrier, semaphores (marked unavailable)'
  '#include <(stop_token|format|ranges|source_location|memory_resource|syncstream)>|a header it does not have'
  'std::(jthread|stop_token|stop_source|stop_callback|atomic_ref|format|vformat|format_to|source_location)[^_[:alnum:]]|std::jthread, stop tokens, atomic_ref, format, source_location (not in it)'
  'std::(ranges|views|pmr)::|std::ranges, std::views, std::pmr (not in it)'
  'std::(bind_front|assume_aligned|make_unique_for_overwrite|make_shared_for_overwrite|lexicographical_compare_three_way|in_range)[^_[:alnum:]]|a function it does not have'
  'std::cmp_(equal|not_equal|less|greater|less_equal|greater_equal)[^_[:alnum:]]|std::cmp_* (not in it)'
  '(make|allocate)_shared<[^>]*\[[0-9]*\]>|std::make_shared of an array (not in it)'
  'std::chrono::(current_zone|locate_zone|zoned_time|time_zone|tzdb|get_tzdb)[^_[:alnum:]]|chrono time zones (not in it)'
  'operator<=>[^;]*= *default|a defaulted operator<=> (the 12.0 SDK'"'"'s std::string and containers have no <=>, which deletes it)'
  'std::(integral|signed_integral|unsigned_integral|floating_point|same_as|derived_from|convertible_to|common_reference_with|common_with|assignable_from|swappable|destructible|constructible_from|default_initializable|move_constructible|copy_constructible|equality_comparable|totally_ordered|movable|copyable|semiregular|regular|invocable|regular_invocable|predicate|relation|equivalence_relation|strict_weak_order)[^_[:alnum:]]|a <concepts> concept (its <concepts> declares none for the compilers it serves)'
)
bad=0
for entry in "${features[@]}"; do
  pattern=${entry%|*}
  why=${entry##*|}
  if hits=$(grep -nE -- "$pattern" "${files[@]}"); then
    # A line that only speaks of it in a comment is no use of it.
    hits=$(grep -vE '^[^:]+:[0-9]+: *//' <<<"$hits" || true)
    if [[ -n $hits ]]; then
      echo "beyond the macOS 12.0 SDK's libc++: $why" >&2
      while IFS= read -r line; do echo "  $line"; done <<<"$hits" >&2
      bad=1
    fi
  fi
done
# std::atomic's wait and notify (marked unavailable): a call on a name the
# same file declares as an atomic.
for f in "${files[@]}"; do
  mapfile -t names < <(grep -oE 'std::atomic(_flag|<[^;{(]*>) +[A-Za-z_][A-Za-z0-9_]*' "$f" |
                       sed -E 's/.* +//' | sort -u)
  for n in "${names[@]}"; do
    if hits=$(grep -nE "(^|[^_[:alnum:]])$n(\\.|->)(wait|notify_one|notify_all) *\\(" "$f"); then
      echo "beyond the macOS 12.0 SDK's libc++: std::atomic wait/notify (marked unavailable)" >&2
      while IFS= read -r line; do echo "  $f:$line"; done <<<"$hits" >&2
      bad=1
    fi
  done
done
(( bad == 0 )) || exit 1
echo "library features within the macOS 12.0 SDK's libc++: ${#files[@]} files"
