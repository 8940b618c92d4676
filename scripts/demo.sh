#!/usr/bin/env bash
# Runs the main job on generated example data.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
quillmar demo "$@"
