#!/usr/bin/env bash
# Benchmarks: the source filter against ffmpeg, side by side in one run.
#
#   bash bench/run.sh                 # build, make the movies, measure, print
#   VXQT_BENCH_REPS=9 bash bench/run.sh video seek
#
# Arguments pick the groups to run: video sound both alone pinned floor seek
# open convert touch player reopen (default all); "movies" only makes the movies.
# It builds the tools it runs in $VXQT_BUILD_DIR (default build/), makes its
# movies once with ffmpeg into $VXQT_BENCH_CACHE (default <build>/bench-movies),
# registers the module in a registry of its own under <build>/bench-run, then
# runs each pair of commands in turn (ours and theirs alternate, which goes
# first alternates, after one unmeasured warm-up run of each) and prints the
# medians, the ratios ours/theirs and the goal of each figure:
#
#   video  vxqt decode of a video-only copy      vs ffmpeg -map 0:v -f rawvideo -pix_fmt bgra
#   sound  vxqt decode of a sound-only movie     vs ffmpeg -map 0:a -f s16le (-ac 2 for the mix-down)
#   both   vxqt decode of the movie              vs ffmpeg writing BGRA and s16le to two null outputs
#   alone  vxqt decode of the video-only copy    vs ffmpeg -map 0:v -f null - (decoding alone:
#          no conversion, no copy), and of the sound-only movie vs ffmpeg -map 0:a -f null -
#   pinned the video pair of "alone" with both sides pinned to the same two
#          CPUs (taskset -c $VXQT_BENCH_PIN_CPUS, default the last two)
#   floor  vxqt decode of the H.264 video-only copy vs the playing floor
#          (bench/convert_floor.cpp: libavcodec decode and one BGRA conversion
#          a frame into a buffer, the engine's threads, no framework), on all
#          the CPUs and pinned to the two of "pinned"
#   convert the converters' table (bench/convert_floor.cpp --table): 1080p
#          8-bit 4:2:0 H.264, 10-bit 4:2:0 H.264 and 10-bit 4:2:2 ProRes, each
#          with the BT.601, BT.709 and BT.2020 matrices at limited and full
#          range; milliseconds a frame on one CPU and the largest difference
#          of a colour byte from ffmpeg's BGRA of the same frames
#   touch  the bytes of each frame the stages write and copy, from a
#          counting build (-DVXQT_TOUCH_COUNTS=ON in <build>-touch): vxqt
#          decode of the H.264 copy, samples of the frame's size (straight)
#   seek   time from SetPositions to the first frame of the new segment at the
#          sink (bench/seek_graph.cpp, through the COM runtime and the graph
#          host), vs a libavformat/libavcodec seek + decode + BGRA conversion
#          of the first frame at or after the position (bench/seek_floor.cpp),
#          over the same $VXQT_BENCH_SEEKS (200) random positions (goal: median
#          at most 0.80 and 95th percentile at most 1.00 of the floor); the floor
#          runs with libavcodec's default threads and with nproc/2 threads;
#          the source seeks with its video pin alone connected and, in a
#          second row, with the audio pin connected to a null sink as well;
#          a third pair plays on after each seek (the source's sink takes
#          the frames after the first, the floor decodes and converts them)
#          and times the first frame and the $VXQT_BENCH_SEEK_PLAY (10)th
#   open   vxqt info of a two-hour movie, and of its fragmented copy
#                                                vs ffprobe -show_format -show_streams
#   player vxqt play vs ffplay of the 1080p movie in a window under Xvfb, keys
#          typed through XTest and the screen read back: a seek while paused
#          to its frame on the screen, a resume to the next frame on the
#          screen, and vxqt's time split where it went, from its --log
#          (bench/play_latency_bench.cpp; goals 40 and 20 ms,
#          medians of $VXQT_BENCH_PLAY_ROUNDS (10) a session, $VXQT_BENCH_PLAY_SESSIONS
#          (2) sessions of each, the players in turn)
#   reopen decoders made to start over (bench/reopen_movies.cpp): vxqt decode of
#          a 640x360 H.264 track whose two equal descriptions take turns sample
#          by sample, and of AAC played through 80,000 edits of 1024 frames
#          jumping about the stream    vs ffmpeg -f rawvideo -pix_fmt bgra / -f s16le
#
# Every run of vxqt decode is checked to have delivered all the movie's frames
# and sound (its summary against ffprobe's count); a run that did not stops
# that benchmark.
#
# Wall and CPU time (user + system) and peak resident memory of every command
# come from wait4's rusage (bench/bench_exec.cpp). The raw figures are kept in
# <build>/bench-run/results.tsv and the per-seek lines in <build>/bench-run/seek-*.txt.
#
# VXQT_BENCH_CPUS (e.g. 0-7) runs everything, both sides, on those CPUs only
# (taskset -c), for a machine where other work holds the rest; "all cores"
# are then those.
#
# Other settings: VXQT_BENCH_REPS (7), VXQT_BENCH_SEEK_REPS (3),
# VXQT_BENCH_SEEK_CHUNK (25 positions a program run, the sides taking turns),
# VXQT_BENCH_SEED (1), VXQT_BENCH_NO_BUILD=1 to use the tree as built.
set -euo pipefail

if [ -n "${VXQT_BENCH_CPUS:-}" ] && [ "${VXQT_BENCH_PINNED_TO:-}" != "$VXQT_BENCH_CPUS" ]; then
  VXQT_BENCH_PINNED_TO=$VXQT_BENCH_CPUS exec taskset -c "$VXQT_BENCH_CPUS" bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${VXQT_BUILD_DIR:-$root/build}" 2>/dev/null && pwd || echo "${VXQT_BUILD_DIR:-$root/build}")
reps=${VXQT_BENCH_REPS:-7}
seekReps=${VXQT_BENCH_SEEK_REPS:-3}
seekCount=${VXQT_BENCH_SEEKS:-200}
seekChunk=${VXQT_BENCH_SEEK_CHUNK:-25}
# Frames a seek is also timed to while playing on (the rows "playing on").
seekPlay=${VXQT_BENCH_SEEK_PLAY:-10}
seed=${VXQT_BENCH_SEED:-1}
# The floor runs twice: with libavcodec's own choice of threads (as the ffmpeg
# command decodes) and with this many, which seeks faster on a wide machine.
floorThreads=${VXQT_BENCH_FLOOR_THREADS:-$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 ))}
groups=${*:-video sound both alone pinned floor seek open convert touch player reopen}
# The CPUs this run may use, one number a line.
usable_cpus() {
  local list range
  list=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  for range in ${list//,/ }; do
    seq "${range%-*}" "${range#*-}"
  done
}
# Two CPUs the pinned runs share, both sides alike: the last two usable.
pinCpus=${VXQT_BENCH_PIN_CPUS:-$(usable_cpus | tail -n 2 | paste -sd, -)}

if [ "${VXQT_BENCH_NO_BUILD:-0}" != 1 ] && [ "$groups" != movies ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target vxqt_bench >/dev/null
fi
bin=$build/bin
cache=${VXQT_BENCH_CACHE:-$build/bench-movies}
work=$build/bench-run
mkdir -p "$cache" "$work"

# --- movies --------------------------------------------------------------
make_movie() {  # name ffmpeg-arguments...
  local name=$1
  shift
  if [ ! -s "$cache/$name" ]; then
    echo "bench: making $name" >&2
    ffmpeg -nostdin -hide_banner -v error -y "$@" "$cache/.part.$name"
    mv "$cache/.part.$name" "$cache/$name"
  fi
}
stereo="aevalsrc=0.4*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=48000"
surround="aevalsrc=0.3*sin(220*2*PI*t)|0.3*sin(330*2*PI*t)|0.3*sin(440*2*PI*t)|0.3*sin(55*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(660*2*PI*t):s=48000:c=5.1"

make_movie h264_1080p.mov -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=30,noise=alls=6:allf=t" \
  -f lavfi -i "$stereo:d=30" -c:v libx264 -preset veryfast -bf 3 -g 60 -pix_fmt yuv420p -c:a aac -b:a 192k
make_movie prores_720p.mov -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20" \
  -f lavfi -i "$stereo:d=20" -c:v prores_ks -profile:v 2 -c:a pcm_s16le
make_movie aac_10min.mov -f lavfi -i "$stereo:d=600" -c:a aac -b:a 192k
make_movie pcm51_2min.mov -f lavfi -i "$surround:d=120" -c:a pcm_s16le
make_movie tiny_2h.mov -f lavfi -i "testsrc=size=32x32:rate=30:duration=7200" \
  -c:v libx264 -preset ultrafast -g 300 -pix_fmt yuv420p
# The same two hours fragmented, one fragment a second (7200 moof/mdat pairs).
make_movie tiny_2h_frag.mp4 -i "$cache/tiny_2h.mov" -c copy -movflags empty_moov+default_base_moof -frag_duration 1000000
make_movie h264_1080p_video.mov -i "$cache/h264_1080p.mov" -an -c copy
make_movie prores_720p_video.mov -i "$cache/prores_720p.mov" -an -c copy
# The reopen group's pieces and, of them, its two movies.
make_movie reopen_source.mov -f lavfi -i "testsrc2=size=640x360:rate=30:duration=60" -c:v libx264 -pix_fmt yuv420p
make_movie reopen_stereo.aac -f lavfi -i "sine=frequency=440:duration=10:sample_rate=44100" -ac 2 -c:a aac -f adts
if [ ! -s "$cache/reopen_edits.mov" ] && [ "$groups" != movies ]; then
  "$build/bin/vxqt_reopen_movies" "$cache/reopen_source.mov" "$cache/reopen_stereo.aac" "$cache"
fi
# The converters' table: 1080p in the three formats, two seconds for the
# speed, and a fifth of a second at each matrix and range.
hd="testsrc2=size=1920x1080:rate=30:duration=2,noise=alls=6:allf=t"
declare -A formatArgs=(
  [h264_8bit]="-c:v libx264 -preset veryfast -pix_fmt yuv420p"
  [h264_10bit]="-c:v libx264 -preset veryfast -pix_fmt yuv420p10le"
  [prores_422]="-c:v prores_ks -profile:v 2"
)
declare -A matrixArgs=(
  [601]="-colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m -color_range tv"
  [709]="-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv"
  [2020]="-colorspace bt2020nc -color_primaries bt2020 -color_trc bt709 -color_range tv"
  [601f]="-colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m -color_range pc"
  [709f]="-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range pc"
  [2020f]="-colorspace bt2020nc -color_primaries bt2020 -color_trc bt709 -color_range pc"
)
# ProRes carries its matrix in the frame header (set by a bitstream filter,
# as prores_ks leaves it unset) and has no full range: its full-range
# movies are limited range.
declare -A proresArgs=(
  [601]="-bsf:v prores_metadata=color_primaries=smpte170m:color_trc=bt709:colorspace=smpte170m"
  [709]="-bsf:v prores_metadata=color_primaries=bt709:color_trc=bt709:colorspace=bt709"
  [2020]="-bsf:v prores_metadata=color_primaries=bt2020:color_trc=bt709:colorspace=bt2020nc"
)
proresArgs[601f]=${proresArgs[601]} proresArgs[709f]=${proresArgs[709]} proresArgs[2020f]=${proresArgs[2020]}
matrices="601 709 2020 601f 709f 2020f"
for f in h264_8bit h264_10bit prores_422; do
  # shellcheck disable=SC2086
  make_movie "convert_$f.mov" -f lavfi -i "$hd" ${formatArgs[$f]}
  for mx in $matrices; do
    # shellcheck disable=SC2086
    tags=${matrixArgs[$mx]}
    [ "$f" != prores_422 ] || tags=${proresArgs[$mx]}
    # shellcheck disable=SC2086
    make_movie "convert_${f}_$mx.mov" -f lavfi -i "${hd/duration=2/duration=0.2}" ${formatArgs[$f]} $tags
  done
done

[ "$groups" = movies ] && exit 0
for tool in vxqt VXQTSrc.ax libvxquicktime.so vxqt_bench_exec vxqt_seek_floor vxqt_convert_floor vxqt_seek_graph; do
  if [ ! -e "$bin/$tool" ]; then
    echo "bench: $bin/$tool is missing (build the tree first)" >&2
    exit 1
  fi
done

# --- the registry the tool and the seek program use ----------------------
export VXQT_REGISTRY=$work/registry
"$bin/vxqt" register >/dev/null

# --- measuring -----------------------------------------------------------
results=$work/results.tsv
: >"$results"
report=$work/report.txt
: >"$report"

run_one() {  # label side command...
  local label=$1 side=$2
  shift 2
  local line
  line=$("$bin/vxqt_bench_exec" -o "$work/last-$side.log" -- "$@")
  set -- $line
  if [ "$4" != 0 ]; then
    echo "bench: $label ($side) failed with exit $4; see $work/last-$side.log" >&2
    return 1
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$side" "$1" "$2" "$3" >>"$results"
}

# What a full decode of a movie delivers, from ffprobe: "FRAMES AUDIO_SECONDS".
expected_of() {
  local frames seconds
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1")
  seconds=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 "$1")
  echo "${frames:-0} ${seconds:-0}"
}

# A fast run that left frames or sound out measures nothing: vxqt decode's
# summary (in its log) must show all of them.
check_ours() {  # label log "FRAMES AUDIO_SECONDS"
  local want
  read -r -a want <<<"$3"
  if ! awk -v f="${want[0]}" -v a="${want[1]}" '
      $1 == "frames" {gf = $2; nf++}
      $1 == "audio" {ga = $2; na++}
      END {d = ga - a; if (d < 0) d = -d; exit !(nf && na && gf == f && d <= 0.05)}' "$2"; then
    echo "bench: $1: vxqt decode delivered $(awk '$1 == "frames" || $1 == "audio"' "$2" | tr '\n' ' ')" \
      "but the movie holds ${want[0]} frames and ${want[1]} s of sound; see $2" >&2
    return 1
  fi
}

median() {  # label side column(3 wall, 4 cpu, 5 rss)
  awk -F'\t' -v l="$1" -v s="$2" -v c="$3" '$1==l && $2==s {print $c}' "$results" | sort -g |
    awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

header_done=0
print_header() {
  if [ $header_done = 0 ]; then
    printf '%-34s %9s %9s %6s %6s | %8s %8s %6s | %7s %7s %7s | %s\n' \
      benchmark "ours s" "ffmpeg s" ratio goal "ours cpu" "ff cpu" ratio "ours MiB" "ff MiB" "+MiB" verdict | tee -a "$report"
    header_done=1
  fi
}

# pair LABEL GOAL OURS-ARRAY THEIRS-ARRAY [EXPECTED]
# With EXPECTED ("FRAMES AUDIO_SECONDS"), every run of ours is checked to have
# delivered the whole movie.
pair() {
  local label=$1 goal=$2 expect=${5:-}
  local -n pairOurs=$3 pairTheirs=$4
  ours_once() {
    run_one "$label" "$1" "${pairOurs[@]}" || return 1
    [ -z "$expect" ] || check_ours "$label" "$work/last-$1.log" "$expect"
  }
  ours_once warm && run_one "$label" warm "${pairTheirs[@]}" || return 1
  for ((r = 0; r < reps; r++)); do
    if ((r % 2 == 0)); then
      ours_once ours || return 1
      run_one "$label" theirs "${pairTheirs[@]}" || return 1
    else
      run_one "$label" theirs "${pairTheirs[@]}" || return 1
      ours_once ours || return 1
    fi
  done
  local ow tw oc tc orss trss
  ow=$(median "$label" ours 3) tw=$(median "$label" theirs 3)
  oc=$(median "$label" ours 4) tc=$(median "$label" theirs 4)
  orss=$(median "$label" ours 5) trss=$(median "$label" theirs 5)
  print_header
  awk -v l="$label" -v ow="$ow" -v tw="$tw" -v oc="$oc" -v tc="$tc" -v orss="$orss" -v trss="$trss" -v g="$goal" 'BEGIN {
    r = ow / tw; rc = oc / tc; om = orss / 1024; tm = trss / 1024; d = om - tm
    v = (r <= g ? "time ok" : "time MISS") ", " (d <= 32 ? "memory ok" : "memory MISS")
    printf "%-34s %9.3f %9.3f %6.3f %6.2f | %8.3f %8.3f %6.3f | %7.1f %7.1f %7.1f | %s\n", l, ow, tw, r, g, oc, tc, rc, om, tm, d, v
  }' | tee -a "$report"
}

ffv=(-nostdin -hide_banner -v error)
# Not --quiet: the summary it prints goes to the log and is checked.
decode() { ours=("$bin/vxqt" decode "$1" "${@:2}"); }

for group in $groups; do
  case $group in
  video)
    for m in h264_1080p_video prores_720p_video; do
      decode "$cache/$m.mov"
      theirs=(ffmpeg "${ffv[@]}" -i "$cache/$m.mov" -map 0:v -f rawvideo -pix_fmt bgra -y /dev/null)
      pair "video $m" 1.05 ours theirs "$(expected_of "$cache/$m.mov")" || true
    done
    ;;
  sound)
    decode "$cache/aac_10min.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/aac_10min.mov" -map 0:a -f s16le -y /dev/null)
    pair "sound aac_10min" 1.10 ours theirs "$(expected_of "$cache/aac_10min.mov")" || true
    decode "$cache/pcm51_2min.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/pcm51_2min.mov" -map 0:a -ac 2 -f s16le -y /dev/null)
    pair "sound pcm51_2min (to stereo)" 1.10 ours theirs "$(expected_of "$cache/pcm51_2min.mov")" || true
    decode "$cache/pcm51_2min.mov" --no-downmix
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/pcm51_2min.mov" -map 0:a -f s16le -y /dev/null)
    pair "sound pcm51_2min (6 channels)" 1.10 ours theirs "$(expected_of "$cache/pcm51_2min.mov")" || true
    ;;
  both)
    for m in h264_1080p prores_720p; do
      decode "$cache/$m.mov"
      theirs=(ffmpeg "${ffv[@]}" -i "$cache/$m.mov" -map 0:v -f rawvideo -pix_fmt bgra -y /dev/null
        -map 0:a -f s16le -y /dev/null)
      pair "both $m" 1.05 ours theirs "$(expected_of "$cache/$m.mov")" || true
    done
    ;;
  alone)
    # Decoding alone is the limit: ffmpeg neither converts nor copies.
    m=h264_1080p_video
    decode "$cache/$m.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/$m.mov" -map 0:v -f null -)
    pair "video h264_1080p, decode alone" 1.20 ours theirs "$(expected_of "$cache/$m.mov")" || true
    decode "$cache/aac_10min.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/aac_10min.mov" -map 0:a -f null -)
    pair "sound aac_10min, decode alone" 1.10 ours theirs "$(expected_of "$cache/aac_10min.mov")" || true
    ;;
  pinned)
    m=h264_1080p_video
    ours=(taskset -c "$pinCpus" "$bin/vxqt" decode "$cache/$m.mov")
    theirs=(taskset -c "$pinCpus" ffmpeg "${ffv[@]}" -i "$cache/$m.mov" -map 0:v -f null -)
    pair "video h264_1080p alone, CPUs $pinCpus" 1.25 ours theirs "$(expected_of "$cache/$m.mov")" || true
    ;;
  floor)
    # The floor does what the source must: decode and one conversion a frame.
    m=h264_1080p_video
    decode "$cache/$m.mov"
    theirs=("$bin/vxqt_convert_floor" "$cache/$m.mov")
    pair "floor h264_1080p, all CPUs" 1.05 ours theirs "$(expected_of "$cache/$m.mov")" || true
    ours=(taskset -c "$pinCpus" "$bin/vxqt" decode "$cache/$m.mov")
    theirs=(taskset -c "$pinCpus" "$bin/vxqt_convert_floor" "$cache/$m.mov")
    pair "floor h264_1080p, CPUs $pinCpus" 1.05 ours theirs "$(expected_of "$cache/$m.mov")" || true
    ;;
  convert)
    # One CPU, the last usable, for every converter alike.
    one=$(usable_cpus | tail -n 1)
    {
      printf '\n%-12s %-36s %9s   largest difference from ffmpeg (%s)\n' format converter "ms/frame" "$matrices"
      for f in h264_8bit h264_10bit prores_422; do
        ffmpeg "${ffv[@]}" -i "$cache/convert_$f.mov" -frames:v 24 -f rawvideo -pix_fmt bgra -y "$work/convert-ref.bgra"
        taskset -c "$one" "$bin/vxqt_convert_floor" "$cache/convert_$f.mov" --table "$work/convert-ref.bgra" \
          --frames 24 --reps 7 >"$work/convert-$f.txt"
        for mx in $matrices; do
          ffmpeg "${ffv[@]}" -i "$cache/convert_${f}_$mx.mov" -frames:v 6 -f rawvideo -pix_fmt bgra -y "$work/convert-ref.bgra"
          taskset -c "$one" "$bin/vxqt_convert_floor" "$cache/convert_${f}_$mx.mov" --table "$work/convert-ref.bgra" \
            --frames 6 --reps 1 >"$work/convert-${f}_$mx.txt"
        done
        # Name, speed from the two-second movie, then the difference at each matrix.
        awk -v f="$f" -v list="$matrices" -v dir="$work" 'BEGIN {
          n = split(list, mx, " ")
          while ((getline line < (dir "/convert-" f ".txt")) > 0) {
            k++; name[k] = substr(line, 1, 36); split(substr(line, 37), v, " "); ms[k] = v[1]
          }
          for (j = 1; j <= n; j++) {
            i = 0
            while ((getline line < (dir "/convert-" f "_" mx[j] ".txt")) > 0) { i++; split(substr(line, 37), v, " "); d[i, j] = v[2] }
          }
          for (i = 1; i <= k; i++) {
            row = ""
            for (j = 1; j <= n; j++) row = row sprintf(" %5s", d[i, j])
            printf "%-12s %s %9s  %s\n", f, name[i], ms[i], row
          }
        }'
      done
      echo "(ms/frame on CPU $one, 24 frames converted 7 times; differences over 6 frames of each matrix and range; 1 is one step)"
    } | tee -a "$report"
    ;;
  touch)
    # A build of its own, with the counters; the product's has none.
    tbuild=$build-touch
    cmake -S "$root" -B "$tbuild" -G Ninja -DVXQT_TOUCH_COUNTS=ON >/dev/null
    cmake --build "$tbuild" --target vxqt VXQTSrc vxquicktime >/dev/null
    m=h264_1080p_video
    VXQT_REGISTRY=$work/registry-touch "$tbuild/bin/vxqt" register >/dev/null
    VXQT_REGISTRY=$work/registry-touch "$tbuild/bin/vxqt" decode "$cache/$m.mov" --quiet 2>"$work/touch.txt" >/dev/null
    awk '$1 == "touch:" {f += $3; b += $5; c += $7; k += $9}
      END {
        if (b == 0) { print "touch: no counts (not a counting build?)"; exit }
        printf "\n%-34s frames %d, per frame byte: converted %.2f, copied %.2f (touched %.2f times: written %.2f, read %.2f)\n", "touch h264_1080p (straight)", f, c / b, k / b, (c + 2 * k) / b, (c + k) / b, k / b
      }' "$work/touch.txt" | tee -a "$report"
    ;;
  open)
    ours=("$bin/vxqt" info "$cache/tiny_2h.mov")
    theirs=(ffprobe -v error -show_format -show_streams "$cache/tiny_2h.mov")
    pair "open tiny_2h (vxqt info/ffprobe)" 1.00 ours theirs || true
    # Fragmented: every fragment's tables are read at open.
    ours=("$bin/vxqt" info "$cache/tiny_2h_frag.mp4")
    theirs=(ffprobe -v error -show_format -show_streams "$cache/tiny_2h_frag.mp4")
    pair "open tiny_2h_frag (info/ffprobe)" 1.00 ours theirs || true
    ;;
  seek)
    # The H.264 movie with its sound: the source seeks with the video pin
    # alone connected (ours) and with both (oursA); the floor decodes video.
    movie=$cache/h264_1080p.mov
    positions=$work/seek-positions.txt
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$movie")
    awk -v n="$seekCount" -v d="$duration" -v s="$seed" 'BEGIN {srand(s); for (i = 0; i < n; i++) printf "%.6f\n", rand() * (d - 1)}' >"$positions"
    : >"$work/seek-ours.txt"
    : >"$work/seek-floor.txt"
    : >"$work/seek-floorN.txt"
    : >"$work/seek-oursA.txt"
    : >"$work/seek-oursP.txt"
    : >"$work/seek-floorP.txt"
    # The sides take turns every $seekChunk positions, so a change in the
    # machine's load falls on all of them alike.
    rm -f "$work"/seek-chunk-*
    split -l "$seekChunk" -d -a 3 "$positions" "$work/seek-chunk-"
    ok=1
    sides=(ours floor oursA floorN oursP floorP)
    turn=0
    for ((r = 0; r < seekReps; r++)); do
      for chunk in "$work"/seek-chunk-*; do
        # Which side goes first turns with each chunk.
        for ((k = 0; k < ${#sides[@]}; k++)); do
          side=${sides[(turn + k) % ${#sides[@]}]}
          case $side in
          ours) cmd=("$bin/vxqt_seek_graph" "$movie" "$chunk") ;;
          oursA) cmd=("$bin/vxqt_seek_graph" "$movie" "$chunk" --audio) ;;
          floor) cmd=("$bin/vxqt_seek_floor" "$movie" "$chunk") ;;
          floorN) cmd=("$bin/vxqt_seek_floor" "$movie" "$chunk" --threads "$floorThreads") ;;
          oursP) cmd=("$bin/vxqt_seek_graph" "$movie" "$chunk" --play "$seekPlay") ;;
          floorP) cmd=("$bin/vxqt_seek_floor" "$movie" "$chunk" --play "$seekPlay") ;;
          esac
          run_one "seek h264_1080p" "$side" "${cmd[@]}" || { ok=0; break 3; }
          awk 'NF >= 3 && $1 + 0 == $1' "$work/last-$side.log" >>"$work/seek-$side.txt"
        done
        turn=$((turn + 1))
      done
    done
    [ $ok = 1 ] || continue
    stat() {  # file quantile [column]
      awk -v c="${3:-2}" '{print $c}' "$1" | sort -g | awk -v q="$2" '{v[NR]=$1} END {i = int(q * (NR - 1) + 0.5) + 1; print v[i]}'
    }
    om=$(stat "$work/seek-ours.txt" 0.5) fm=$(stat "$work/seek-floor.txt" 0.5)
    o95=$(stat "$work/seek-ours.txt" 0.95) f95=$(stat "$work/seek-floor.txt" 0.95)
    nm=$(stat "$work/seek-floorN.txt" 0.5) n95=$(stat "$work/seek-floorN.txt" 0.95)
    am=$(stat "$work/seek-oursA.txt" 0.5) a95=$(stat "$work/seek-oursA.txt" 0.95)
    # Playing on: the first frame, and the last of $seekPlay (the source's
    # fifth column, the floor's fourth).
    pm=$(stat "$work/seek-oursP.txt" 0.5) fpm=$(stat "$work/seek-floorP.txt" 0.5)
    plm=$(stat "$work/seek-oursP.txt" 0.5 5) fplm=$(stat "$work/seek-floorP.txt" 0.5 4)
    orss=$(median "seek h264_1080p" ours 5) frss=$(median "seek h264_1080p" floor 5)
    arss=$(median "seek h264_1080p" oursA 5) nrss=$(median "seek h264_1080p" floorN 5)
    # The same frame should come out for each position on both sides. The
    # source positions in movie time units (1/1000 s in these movies), so a
    # position less than one unit after a frame's start may take that frame
    # where the floor takes the next: a rare count of 1 or 2 is that.
    differ=$(paste -d' ' <(head -n "$seekCount" "$work/seek-ours.txt" | cut -d' ' -f1-3) <(head -n "$seekCount" "$work/seek-floor.txt") |
      awk '{d = $3 - $6; if (d < 0) d = -d; if ($1 != $4 || d > 0.001) n++} END {print n + 0}')
    print_header
    awk -v om="$om" -v fm="$fm" -v o95="$o95" -v f95="$f95" -v orss="$orss" -v frss="$frss" -v n="$(wc -l <"$work/seek-ours.txt")" -v differ="$differ" -v nm="$nm" -v n95="$n95" -v ft="$floorThreads" -v am="$am" -v a95="$a95" -v pm="$pm" -v fpm="$fpm" -v plm="$plm" -v fplm="$fplm" -v sp="$seekPlay" -v arss="$arss" -v nrss="$nrss" 'BEGIN {
      d = (orss - frss) / 1024
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7.1f %7.1f %7.1f | %s\n", "seek median ms (" n " seeks)", om, fm, om / fm, 0.80, "", "", "", orss / 1024, frss / 1024, d, (om / fm <= 0.80 ? "time ok" : "time MISS") ", " (d <= 32 ? "memory ok" : "memory MISS")
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7s %7s %7s | %s\n", "seek p95 ms", o95, f95, o95 / f95, 1.00, "", "", "", "", "", "", (o95 / f95 <= 1.00 ? "time ok" : "time MISS")
      da = (arss - frss) / 1024
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7.1f %7.1f %7.1f | %s\n", "seek median ms, audio pin too", am, fm, am / fm, 0.80, "", "", "", arss / 1024, frss / 1024, da, (am / fm <= 0.80 ? "time ok" : "time MISS") ", " (da <= 32 ? "memory ok" : "memory MISS")
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7s %7s %7s | %s\n", "seek p95 ms, audio pin too", a95, f95, a95 / f95, 1.00, "", "", "", "", "", "", (a95 / f95 <= 1.00 ? "time ok" : "time MISS")
      dn = (orss - nrss) / 1024
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7.1f %7.1f %7.1f | %s\n", "seek median ms, floor " ft " threads", om, nm, om / nm, 0.80, "", "", "", orss / 1024, nrss / 1024, dn, (om / nm <= 0.80 ? "time ok" : "time MISS")
      printf "%-34s %9.2f %9.2f %6.3f %6.2f | %8s %8s %6s | %7s %7s %7s | %s\n", "seek p95 ms, floor " ft " threads", o95, n95, o95 / n95, 1.00, "", "", "", "", "", "", (o95 / n95 <= 1.00 ? "time ok" : "time MISS")
      printf "%-34s %9.2f %9.2f %6.3f %6s | %8s %8s %6s | %7s %7s %7s | %s\n", "seek median ms, playing on", pm, fpm, pm / fpm, "", "", "", "", "", "", "", "first frame"
      printf "%-34s %9.2f %9.2f %6.3f %6s | %8s %8s %6s | %7s %7s %7s | %s\n", "seek to frame " sp " ms, playing on", plm, fplm, plm / fplm, "", "", "", "", "", "", "", "median"
      printf "%-34s %d of the first pass\n", "seek frames that differ", differ
    }' | tee -a "$report"
    ;;
  reopen)
    decode "$cache/reopen_descriptions.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/reopen_descriptions.mov" -map 0:v -f rawvideo -pix_fmt bgra -y /dev/null)
    pair "reopen descriptions per sample" 1.50 ours theirs "$(expected_of "$cache/reopen_descriptions.mov")" || true
    decode "$cache/reopen_edits.mov"
    theirs=(ffmpeg "${ffv[@]}" -i "$cache/reopen_edits.mov" -map 0:a -f s16le -y /dev/null)
    # The stream's duration ffprobe gives is its media's, not the edits'.
    pair "reopen 80,000 edits" 1.50 ours theirs \
      "0 $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$cache/reopen_edits.mov")" || true
    ;;
  player)
    [ "${VXQT_BENCH_NO_BUILD:-0}" = 1 ] || cmake --build "$build" --target vxqt_play_latency_bench >/dev/null 2>&1 || true
    if [ ! -x "$bin/vxqt_play_latency_bench" ] || ! command -v Xvfb >/dev/null || ! command -v ffplay >/dev/null; then
      echo "bench: player: needs Xvfb, ffplay and vxqt_play_latency_bench (built with Xlib and XTest: libxtst-dev)" >&2
      continue
    fi
    if ! "$bin/vxqt_play_latency_bench" "$cache/h264_1080p.mov" "$bin/vxqt" --rounds "${VXQT_BENCH_PLAY_ROUNDS:-10}" \
      --sessions "${VXQT_BENCH_PLAY_SESSIONS:-2}" >"$work/player.txt" 2>"$work/player.err"; then
      echo "bench: player failed; see $work/player.txt and $work/player.err" >&2
      continue
    fi
    print_header
    # Summary lines: "summary PLAYER KIND N MEDIAN P90 TIMEOUTS"; then where
    # vxqt's time went, "parts vxqt KIND N MEDIAN...", one median a part.
    awk '$1 == "summary" {m[$2 " " $3] = $5; p[$2 " " $3] = $6; n[$2 " " $3] = $4; t[$2 " " $3] = $7}
      $1 == "parts" {for (i = 5; i <= NF; i++) part[$3, i - 4] = $i; parts[$3] = NF - 4}
      END {
        split("seek resume", kinds, " "); goal["seek"] = 40; goal["resume"] = 20
        name["seek"] = "seek (paused) to screen"; name["resume"] = "resume to screen"
        for (k = 1; k <= 2; k++) {
          K = kinds[k]; o = "vxqt " K; f = "ffplay " K
          printf "%-34s %9.2f %9.2f %6.3f %6s | %8s %8s %6s | %7s %7s %7s | %s\n", name[K] " ms, median", m[o], m[f], m[o] / m[f], goal[K] " ms", "", "", "", "", "", "", (m[o] <= goal[K] ? "time ok" : "time MISS") " (" n[o] "+" n[f] " timings, " t[o] "+" t[f] " timed out)"
          printf "%-34s %9.2f %9.2f %6.3f %6s | %8s %8s %6s | %7s %7s %7s | %s\n", name[K] " ms, p90", p[o], p[f], p[o] / p[f], "", "", "", "", "", "", "", "ours vs ffplay"
        }
        split("key to SetPositions|to frame at renderer|to frame shown|to screen", seekPart, "|")
        split("key to run|to frame shown|to screen", resumePart, "|")
        for (i = 1; i <= parts["seek"]; i++)
          printf "%-34s %9.2f %9s %6s %6s | %8s %8s %6s | %7s %7s %7s | %s\n", "  seek: " seekPart[i], part["seek", i], "", "", "", "", "", "", "", "", "", "median of vxqt part"
        for (i = 1; i <= parts["resume"]; i++)
          printf "%-34s %9.2f %9s %6s %6s | %8s %8s %6s | %7s %7s %7s | %s\n", "  resume: " resumePart[i], part["resume", i], "", "", "", "", "", "", "", "", "", "median of vxqt part"
      }' "$work/player.txt" | tee -a "$report"
    ;;
  *)
    echo "bench: unknown group $group (video sound both alone pinned floor seek open convert touch player reopen)" >&2
    exit 2
    ;;
  esac
done

{
  echo
  echo "machine: $(nproc) CPUs used ($(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)) of $(grep -c ^processor /proc/cpuinfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$(ffmpeg -version | head -1 | cut -d' ' -f1-3), build $(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null)"
  echo "medians of $reps runs each (seek: $seekReps passes of $seekCount seeks); raw figures in $results"
} | tee -a "$report"
