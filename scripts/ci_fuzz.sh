#!/usr/bin/env bash
# CI stage: the libFuzzer targets, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into their own folder, each run for a short
# bound. Fails when a target crashes, leaks, times out on an input or runs
# out of its memory limit, and when a kept regression input fails again.
#
#   bash scripts/ci_fuzz.sh                           # CI: 60 s a target, all at once
#   VXQT_FUZZ_SECONDS=3600 VXQT_FUZZ_JOBS=4 bash scripts/ci_fuzz.sh   # a longer run
#   VXQT_FUZZ_TARGETS="fuzz_qt_draw" bash scripts/ci_fuzz.sh
#
# fuzz_movie (the movie object) runs half its time with movie audio
# extraction and half without (the converter path): the engine takes that
# choice once, when it starts.
#
# Seeds: ../shared/corpus (files up to 300 KB) and small movies made here with
# ffmpeg; what a run finds is kept in <build>/fuzz-corpus/<target> for the
# next run. A crash leaves its input in <build>/fuzz-artifacts/. Once its
# owner fixes it, copy the input to fuzz/regressions/<target>/ with a line in
# fuzz/regressions/README.md saying what it breaks; every such input is run
# first, on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VXQT_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${VXQT_FUZZ_SECONDS:-60}
jobs=${VXQT_FUZZ_JOBS:-1}
targets=${VXQT_FUZZ_TARGETS:-fuzz_registry fuzz_qt_open fuzz_qt_fragments fuzz_qt_draw fuzz_qt_extract fuzz_qt_convert fuzz_movie}
corpus_dir=${VXQT_CORPUS_DIR:-$root/../shared/corpus}

cc=${VXQT_FUZZ_CC:-clang-14}
cxx=${VXQT_FUZZ_CXX:-clang++-14}
rt=$("$cc" -print-resource-dir)/lib/linux
asan_rt=$rt/libclang_rt.asan-x86_64.so
# The engine is a shared library the client loads with dlopen, and it is
# linked with --no-undefined: every part shares one sanitizer runtime, the
# shared one, which must come first in the process (hence LD_PRELOAD below).
san_flags="-fsanitize=fuzzer-no-link -shared-libsan"
link_flags="-shared-libsan -Wl,-rpath,$rt"
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVXQT_FUZZ=ON -DVXQT_SANITIZE=address,undefined ${VXQT_WERROR:+-DVXQT_WERROR=$VXQT_WERROR} \
  "-DCMAKE_C_FLAGS=$san_flags" "-DCMAKE_CXX_FLAGS=$san_flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$link_flags" >/dev/null
ninja -C "$build" ${VXQT_BUILD_JOBS:+-j "$VXQT_BUILD_JOBS"} vxqt_fuzz >/dev/null

bin=$build/bin
seeds=$build/fuzz-seeds
artifacts=$build/fuzz-artifacts
mkdir -p "$seeds/movies" "$seeds/registry" "$artifacts"

# --- seeds -----------------------------------------------------------------
if [ -d "$corpus_dir" ]; then
  find "$corpus_dir" -type f -size -300k ! -name '*.tsv' ! -name '*.md' -print0 |
    while IFS= read -r -d '' f; do cp -n "$f" "$seeds/movies/$(basename "$(dirname "$f")")__$(basename "$f")"; done
fi
seed_movie() {  # name ffmpeg-arguments...
  local name=$1
  shift
  [ -s "$seeds/movies/$name" ] && return 0
  ffmpeg -nostdin -hide_banner -v error -y "$@" "$seeds/movies/$name" || echo "ci_fuzz: could not make seed $name" >&2
}
v="-f lavfi -i testsrc=size=32x24:rate=10:duration=0.5"
a="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.3"
seed_movie h264.mov $v $a -c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p -c:a aac
seed_movie prores.mov $v -c:v prores_ks -profile:v 2
seed_movie qtrle.mov $v -c:v qtrle
seed_movie mjpeg.mov $v -c:v mjpeg
seed_movie png.mov $v -c:v png
seed_movie mpeg4.mov $v -c:v mpeg4 -bf 1
for codec in pcm_s16be pcm_s16le pcm_s24le pcm_f32be pcm_mulaw pcm_alaw adpcm_ima_qt alac ac3; do
  seed_movie "sound_$codec.mov" $a -c:a $codec
done
# Fragmented movies: data offsets from the moof (which the fragment target's
# fixed movie atom keeps valid), absolute ones, and a first fragment in the movie atom.
seed_movie frag_h264.mp4 $v $a -c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof
seed_movie frag_rle_pcm.mov $v $a -c:v qtrle -c:a pcm_s16le -movflags frag_keyframe+empty_moov+omit_tfhd_offset
seed_movie frag_mjpeg_inmoov.mov $v $a -c:v mjpeg -c:a pcm_s16be -movflags frag_keyframe+separate_moof
seed_movie sound_51.mov -f lavfi -i "sine=sample_rate=8000:duration=0.2" -ac 6 -channel_layout 5.1 -c:a pcm_s16le
cat >"$seeds/registry/filter" <<'EOF'
; registry seed
[HKEY_CLASSES_ROOT\CLSID\{E41C6AFE-738D-4A56-957C-C352F41B3275}]
@=sz:"QTSrc"
"ThreadingModel"=sz:"Both"
[HKEY_CLASSES_ROOT\CLSID\{E41C6AFE-738D-4A56-957C-C352F41B3275}\InprocServer32]
@=sz:"/opt/vxqt/VXQTSrc.ax"
[HKEY_CLASSES_ROOT\Media Type\Extensions\.mov]
"Source Filter"=sz:"{E41C6AFE-738D-4A56-957C-C352F41B3275}"
"Merit"=dword:00200000
"FilterData"=hex:02,00,00,00,00,00,20,00
"Path"=expand:"$HOME/x\t\"q\"\x01"
"List"=hex(7):61,00,00,00
[HKEY_CURRENT_USER\Software\%5Bodd%5D]
EOF

# --- runs ------------------------------------------------------------------
# Only the fuzzers get the runtime preloaded, not the tools of this script.
san_env=(env "LD_PRELOAD=$asan_rt"
  "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
# One input may take 10 s and 1 GiB under the sanitizers (the tool's bound
# is 512 MiB without them); no single allocation above 512 MiB.
fuzz_flags=(-timeout=10 -rss_limit_mb=1536 -malloc_limit_mb=512 -max_len=1048576 -print_final_stats=1)

# The sound path is the engine's choice when it starts, once a process: the
# movie object's target runs once on each, with half of its time each.
modes() {  # target
  case $1 in fuzz_movie) echo extraction converter ;; *) echo all ;; esac
}
mode_env() {  # mode
  case $1 in converter) echo VXQT_AUDIO_EXTRACTION=0 ;; extraction) echo VXQT_AUDIO_EXTRACTION=1 ;; esac
}

fail=0
for t in $targets; do
  reg=fuzz/regressions/$t
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg" 2>/dev/null)" ]; then
    for m in $(modes "$t"); do
      if ! "${san_env[@]}" $(mode_env "$m") "$bin/$t" "${fuzz_flags[@]}" "$reg"/* >"$build/$t.regressions.log" 2>&1; then
        echo "ci_fuzz: $t fails on a kept regression input ($m); see $build/$t.regressions.log" >&2
        fail=1
      fi
    done
  fi
done

pids=()
for t in $targets; do
  corpus=$build/fuzz-corpus/$t
  mkdir -p "$corpus"
  case $t in fuzz_registry) seed=$seeds/registry ;; *) seed=$seeds/movies ;; esac
  # Each target (and mode) works in a folder of its own: with -jobs,
  # libFuzzer writes a fuzz-N.log a job there.
  rm -rf "$build/fuzz-tmp/$t"
  # Jobs take each other's finds every 10 s: listing a corpus of thousands
  # of inputs every second (libFuzzer's default) cost a job a tenth of its time.
  if [ "$jobs" = 1 ]; then par=(); else par=(-jobs="$jobs" -workers="$jobs" -reload=10); fi
  : >"$build/$t.log"
  (
    set -- $(modes "$t")
    left=$seconds
    while [ $# -gt 0 ]; do
      share=$((left / $#))
      work=$build/fuzz-tmp/$t/$1
      mkdir -p "$work"
      (cd "$work" && exec "${san_env[@]}" $(mode_env "$1") "$bin/$t" "${fuzz_flags[@]}" -max_total_time="$share" \
        "${par[@]}" -artifact_prefix="$artifacts/$t-" "$corpus" "$seed" >>"$build/$t.log" 2>&1) || exit 1
      left=$((left - share))
      shift
    done
  ) &
  pids+=($!)
done
i=0
for t in $targets; do
  if ! wait "${pids[$i]}"; then
    echo "ci_fuzz: $t FAILED; input in $artifacts, log $build/$t.log" >&2
    grep -m3 -E 'ERROR|SUMMARY' "$build/$t.log" >&2 || true
    fail=1
  fi
  # With -jobs, each job writes its own fuzz-N.log and libFuzzer's main log
  # repeats their lines: count the job logs alone then, so every execution
  # counts once.
  shopt -s nullglob
  logs=("$build/fuzz-tmp/$t"/*/fuzz-*.log)
  shopt -u nullglob
  if [ "$jobs" = 1 ] || [ ${#logs[@]} -eq 0 ]; then logs=("$build/$t.log"); fi
  runs=$(awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}' "${logs[@]}")
  echo "ci_fuzz: $t: ${runs:-?} executions in ${seconds} s, corpus $(ls "$build/fuzz-corpus/$t" | wc -l) inputs"
  i=$((i + 1))
done
exit $fail
