#!/usr/bin/env bash
# Fuzzes the readers with libFuzzer under ASan/UBSan, one target after another:
# pedigree, genotype and phase files, VCF, PLINK .ped, marker maps and PLINK .bed/.bim/.fam.
#
#   scripts/fuzz.sh [seconds-per-target]        short run of every target (default 60 s; CI smoke)
#   scripts/fuzz.sh --runs N [--max-seconds S] [target...]
#                                               campaign: N executions per target (or until
#                                               S seconds have passed), from the seed corpus
#
# Builds build/fuzz with clang, copies the seed corpus of tests/fuzz/corpus to
# build/fuzz/corpus-work (the working corpus grows there, not in the repository; a
# campaign starts it afresh from the seeds), prints per target the executions, the
# wall time and whether it crashed, and exits non-zero when any target crashed. A
# crashing input is copied to tests/fuzz/regressions/<target>/, where the C++ tests
# replay it once it is fixed. FUZZING.md records the campaigns run.
set -euo pipefail
cd "$(dirname "$0")/.."
all_targets=(fuzz_pedigree fuzz_genotypes fuzz_phase fuzz_vcf fuzz_ped fuzz_map fuzz_bed)
usage() {
  echo "usage: $0 [seconds-per-target] | --runs N [--max-seconds S] [target...]" >&2
  exit 2
}
is_count() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ]; }

seconds=60
runs=""
targets=()
if [ "${1:-}" = "--runs" ]; then
  runs="${2:-}"
  is_count "$runs" || usage
  shift 2
  seconds=0  # no time limit unless --max-seconds
  if [ "${1:-}" = "--max-seconds" ]; then
    seconds="${2:-}"
    is_count "$seconds" || usage
    shift 2
  fi
  for target in "$@"; do
    [[ " ${all_targets[*]} " == *" $target "* ]] || { echo "unknown target: $target" >&2; usage; }
    targets+=("$target")
  done
else
  [ $# -le 1 ] || usage
  seconds="${1:-60}"
  is_count "$seconds" || usage
fi
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

source scripts/apt-packages.sh
install_missing_apt_packages clang libboost-dev libgtest-dev
# libFuzzer's runtime comes with the compiler-rt package of clang's major version.
clang_major="$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)"
install_missing_apt_packages "libclang-rt-$clang_major-dev"

if command -v ninja >/dev/null; then generator=(-G Ninja); else generator=(); fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMAR_FUZZ=ON -DQUILLMAR_TESTS=OFF -DQUILLMAR_WERROR=ON >/dev/null
cmake --build build/fuzz -j2

# The targets write and re-read files on every input; tmpfs makes that cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
work=build/fuzz/corpus-work
artifacts=build/fuzz/artifacts
limits=(-max_total_time="$seconds")
if [ -n "$runs" ]; then limits+=(-runs="$runs"); fi
failed=0
summary=()
for target in "${targets[@]}"; do
  rm -rf "$artifacts/$target"
  if [ -n "$runs" ]; then rm -rf "$work/$target"; fi
  mkdir -p "$work/$target" "$artifacts/$target"
  cp tests/fuzz/corpus/"$target"/* "$work/$target"/
  log="build/fuzz/$target.log"
  echo "== $target: ${runs:+$runs runs, }${seconds}s limit (0: none)"
  status=0
  started=$SECONDS
  ./build/fuzz/tests/fuzz/"$target" "${limits[@]}" -print_final_stats=1 \
    -dict=tests/fuzz/readers.dict -artifact_prefix="$artifacts/$target/" "$work/$target" >"$log" 2>&1 || status=$?
  elapsed=$((SECONDS - started))
  executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  crashes=("$artifacts/$target"/*)
  if [ "$status" -ne 0 ] || [ -e "${crashes[0]}" ]; then
    failed=1
    mkdir -p tests/fuzz/regressions/"$target"
    for crash in "${crashes[@]}"; do
      [ -e "$crash" ] && cp "$crash" tests/fuzz/regressions/"$target"/
    done
    tail -n 40 "$log"
    summary+=("$target: ${executed:-?} executions in ${elapsed}s, CRASHED (exit $status; input kept in tests/fuzz/regressions/$target/, log $log)")
  else
    summary+=("$target: ${executed:-?} executions in ${elapsed}s, no crash")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
