#!/usr/bin/env bash
# Configures and builds into build/ (or $VXQT_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VXQT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${VXQT_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -- -j"$(nproc)"
