#!/usr/bin/env bash
# Remakes samples/sample.mov from ffmpeg's own test sources: 3 seconds of
# 320x240 H.264 (with B-frames) at 30 frames a second and 44.1 kHz stereo AAC
# (a different tone on each side), in a QuickTime movie with the movie atom in
# front. The committed file was made by this script; a different ffmpeg may
# make different bytes.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -y -hide_banner -loglevel error -nostdin \
  -f lavfi -i "testsrc2=size=320x240:rate=30:duration=3" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" \
  -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=3" \
  -filter_complex "[1:a][2:a]join=inputs=2:channel_layout=stereo[a]" \
  -map 0:v -map "[a]" \
  -c:v libx264 -preset medium -crf 23 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 128k \
  -movflags +faststart -f mov sample.mov.tmp
mv sample.mov.tmp sample.mov
ls -l sample.mov
