#!/usr/bin/env bash
# Runs the C++ tests under valgrind's memcheck and exits non-zero on any memory
# error or leak (definite, indirect or possible). Arguments go to the test binary,
# e.g. scripts/memcheck.sh --gtest_filter='Pedigree*'.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/apt-packages.sh
install_missing_apt_packages valgrind libboost-dev libgtest-dev

if command -v ninja >/dev/null; then generator=(-G Ninja); else generator=(); fi
cmake -S . -B build/memcheck "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TESTS=ON \
  -DQUILLMAR_WERROR=ON >/dev/null
cmake --build build/memcheck -j2

# The tests run from their source directory, as under ctest.
binary="$PWD/build/memcheck/tests/cpp/quillmarnative_tests"
cd tests/cpp
valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible --error-exitcode=1 "$binary" "$@"
echo "memcheck: no memory errors or leaks"
