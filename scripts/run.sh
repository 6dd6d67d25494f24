#!/usr/bin/env bash
# Set-up, build, register the module in the registry vxqt uses (so the
# README's commands find it), and decode the bundled sample movie through the
# filter; then say how to play it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash host/tool/run_sample.sh "$@"
build=${VXQT_BUILD_DIR:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
echo
echo "To watch and hear the sample through the filter:"
echo "  \"$build/bin/vxqt\" play samples/sample.mov"
echo "(space pauses, arrows seek, + and - change the rate, q stops; without a display or"
echo " sound card: SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy before the command)"
