#!/usr/bin/env bash
# Benchmarks quillmarpython against PLINK 1.9, numpy and pandas.
#
#   bash bench/run.sh [--sizes small,medium,large] [--repeats N] [--slow-repeats N]
#   bash bench/run.sh --parentage [--offspring N] [--candidates N] [--markers N]
#   bash bench/run.sh --formats [options of bench/formats.py]   (PLINK 2, bcftools, bed-reader)
#
# The imputation engine's benchmarks (each installs this tree into .venv, then runs the script
# with the options given; every script documents its options and a small check at its top):
#   bash bench/run.sh --imputation [...]   ours against Beagle 5.4 and SHAPEIT4 on two herd shapes (bench/imputation.py)
#   bash bench/run.sh --scaling [...]      3,000 to 100,000 animals, time and memory per cell (bench/scaling.py)
#   bash bench/run.sh --scaleout [...]     --workers 2 and --shards against the plain run (bench/scaleout.py)
#   bash bench/run.sh --memory-cells [...] peak memory per cell, wide and tall files (bench/memory_cells.py)
#   python bench/report.py                 renders RESULTS.md's sections and targets from the saved results
#
# Installs what it needs (PLINK 1.9 from Debian, pandas into .venv),
# builds the extension modules and a C++ driver from this tree in build/bench-run,
# simulates the data sets once (bench/data, or $QUILLMAR_BENCH_DATA) and writes
# bench/results.json and bench/RESULTS.md. The large size needs about 15 GB of disk.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
pip_quiet() { "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

need_apt=()
case "${1:-}" in
  --imputation) command -v shapeit4 >/dev/null || need_apt+=(shapeit4)
                [ -f /usr/share/beagle/beagle.jar ] || need_apt+=(beagle) ;;
esac
command -v plink1.9 >/dev/null || need_apt+=(plink1.9)
command -v plink2 >/dev/null || need_apt+=(plink2)
command -v bcftools >/dev/null || need_apt+=(bcftools)
for pkg in libboost-dev libhts-dev pkg-config g++; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
# shellcheck disable=SC1091
source .venv/bin/activate
stamp=.venv/.bench-requirements-installed
if ! cat requirements-dev.txt bench/requirements.txt | cmp -s - "$stamp"; then
  pip_quiet python -m pip install -q -r requirements-dev.txt -r bench/requirements.txt
  cat requirements-dev.txt bench/requirements.txt > "$stamp"
fi

case "${1:-}" in
  --imputation|--scaling|--scaleout|--memory-cells)
    script="${1#--}"
    shift
    pip_quiet python -m pip install -q --no-build-isolation .
    exec python "bench/${script//-/_}.py" "$@" ;;
esac

# The modules of this tree, built in Release like the installed package, and staged
# as a package directory so that the benchmark never measures a stale install.
build=build/bench-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_PYTHON=ON -DQUILLMAR_TESTS=OFF \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$build" -j2 >/dev/null
c++ -std=c++17 -O3 -DNDEBUG -Wall -Wextra -pedantic -I quillmarpython bench/driver.cpp \
  "$build/quillmarpython/quillmarnative/libquillmarnative.a" $(pkg-config --libs htslib) -o "$build/driver"
stage="$build/stage/quillmarpython"
rm -rf "$build/stage"
mkdir -p "$stage"
# The Python package with its subpackages (pipeline, cli), then the built modules.
(cd quillmarpython && find . -name '*.py' -exec cp --parents {} "$root/$stage/" \;)
cp "$build"/quillmarpython/modules/*.so "$stage/"

# --parentage runs the parentage and QC benchmark alone (bench/parentage.py, its own options).
if [ "${1:-}" = "--parentage" ]; then
  shift
  PYTHONPATH="$root/$build/stage" python bench/parentage.py "$@"
  exit 0
fi

if [ "${1:-}" = "--formats" ]; then
  shift
  PYTHONPATH="$root/$build/stage" python bench/formats.py "$@"
  exit
fi

PYTHONPATH="$root/$build/stage" python bench/bench.py --driver "$build/driver" "$@"
# Scale out (minutes, and about 10 GB of memory for the 10-million-animal pedigree):
#   python -P bench/national_pedigree.py --driver "$build/driver"
#   python -P bench/shard_inputs.py      (text, .bed and BCF shard inputs; needs bcftools)
# then `python bench/report.py` renders their sections (and the targets) in RESULTS.md again.
