#!/usr/bin/env bash
# Installs what building and running quillmarpython needs on a fresh Debian machine:
# the Boost and GoogleTest headers, a virtual environment in .venv with the build and
# test tools, and the package itself. Sourced by demo.sh and test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

source scripts/apt-packages.sh
install_missing_apt_packages libboost-dev libgtest-dev libhts-dev pkg-config

# pip warns about package-index locations configured on some machines but absent; keep real errors.
pip_quiet() { "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
# shellcheck disable=SC1091
source .venv/bin/activate
if ! cmp -s requirements-dev.txt .venv/.requirements-installed 2>/dev/null; then
  pip_quiet python -m pip install -q --upgrade pip
  pip_quiet python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt .venv/.requirements-installed
fi
pip_quiet python -m pip install -q --no-build-isolation .
