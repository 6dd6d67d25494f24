#!/usr/bin/env bash
# Builds, registers the module in the registry vxqt uses ($VXQT_REGISTRY, else
# ~/.config/vxqt/registry: the one every later vxqt command finds it in) and
# decodes the bundled sample movie through the filter: the audio as WAV, the
# first frames as PNG pictures, the sample log as TSV, under
# build/sample-out/, and the summary on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VXQT_BUILD_DIR:-build}
bash scripts/build.sh
out="$PWD/$build/sample-out"
rm -rf "$out"
"$build/bin/vxqt" register
"$build/bin/vxqt" info samples/sample.mov
# A few frames as pictures: the first 0.2 s.
"$build/bin/vxqt" decode samples/sample.mov --stop 0.2 --frames "$out/frames" --quiet
# The whole movie: audio, video and the log, with the summary.
"$build/bin/vxqt" decode samples/sample.mov \
  --wav "$out/sample.wav" --video "$out/sample-video.raw" --log "$out/sample-log.tsv"
echo "outputs in $out: sample.wav, sample-video.raw, sample-log.tsv, frames/ ($(ls "$out/frames" | wc -l) pictures)"
