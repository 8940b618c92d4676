#!/usr/bin/env bash
# Fuzzes the pedigree, genotype, phase, VCF and PLINK .ped readers with libFuzzer, one target
# after another, each for the given number of seconds (default 60).
#
#   scripts/fuzz.sh [seconds-per-target]
#
# Builds build/fuzz with clang, copies the seed corpus of tests/fuzz/corpus to
# build/fuzz/corpus-work (the working corpus grows there over runs, not in the repository),
# prints per target the executions run and whether it crashed, and exits non-zero
# when any target crashed. A crashing input is copied to
# tests/fuzz/regressions/<target>/, where the C++ tests pick it up once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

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
failed=0
summary=()
for target in fuzz_pedigree fuzz_genotypes fuzz_phase fuzz_vcf fuzz_ped; do
  rm -rf "$artifacts/$target"
  mkdir -p "$work/$target" "$artifacts/$target"
  cp tests/fuzz/corpus/"$target"/* "$work/$target"/
  log="build/fuzz/$target.log"
  echo "== $target: ${seconds}s"
  status=0
  ./build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
    -dict=tests/fuzz/readers.dict -artifact_prefix="$artifacts/$target/" "$work/$target" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  crashes=("$artifacts/$target"/*)
  if [ "$status" -ne 0 ] || [ -e "${crashes[0]}" ]; then
    failed=1
    mkdir -p tests/fuzz/regressions/"$target"
    for crash in "${crashes[@]}"; do
      [ -e "$crash" ] && cp "$crash" tests/fuzz/regressions/"$target"/
    done
    tail -n 40 "$log"
    summary+=("$target: ${runs:-?} executions, CRASHED (exit $status; input kept in tests/fuzz/regressions/$target/, log $log)")
  else
    summary+=("$target: ${runs:-?} executions, no crash")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
