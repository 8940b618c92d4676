#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
# The peers the format tests check our files with (they skip without them), strace, which
# kills a run at each of its writes in the crash test, and the
# browser the report test loads report.html in.
install_missing_apt_packages plink2 plink1.9 bcftools chromium strace

cmake -S . -B build/core -G Ninja -DQUILLMAR_TESTS=ON -DQUILLMAR_WERROR=ON >/dev/null
cmake --build build/core
ctest --test-dir build/core --output-on-failure --no-tests=error -j2

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_TESTS=ON -DQUILLMAR_SANITIZE=ON >/dev/null
cmake --build build/sanitize
ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j2

# Short fuzz smoke run of every reader; `scripts/fuzz.sh --runs N` is the long campaign (FUZZING.md).
bash scripts/fuzz.sh 15

python -P -m pytest -p no:cacheprovider tests/python
