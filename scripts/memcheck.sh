#!/usr/bin/env bash
# Runs the C++ tests under valgrind's memcheck and exits non-zero on any memory
# error or leak (definite, indirect or possible). Arguments go to the test binary,
# e.g. scripts/memcheck.sh --gtest_filter='Pedigree*'.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
command -v valgrind >/dev/null || need_apt+=(valgrind)
for pkg in libboost-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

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
