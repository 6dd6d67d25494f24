#!/usr/bin/env bash
# Set-up, build, register the module in a registry of the build's own, and
# decode the bundled sample movie through the filter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec bash host/run_sample.sh "$@"
