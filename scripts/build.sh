#!/usr/bin/env bash
# Configures and builds into build/ (or $VXQT_BUILD_DIR); VXQT_WERROR=ON
# makes warnings errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VXQT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${VXQT_WERROR:+-DVXQT_WERROR=$VXQT_WERROR} ${VXQT_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -- -j"$(nproc)"
