#!/usr/bin/env bash
# Worker memory over a library whose every track has a length of its own.
# Makes N grooves (320 by default, ZELTO_MEMORY_TRACKS sets N; kick, chord,
# hi-hat and pink noise at tempos from 90 to 175 BPM in all twelve keys, mono
# FLAC at 22,050 Hz; cached) with N distinct sample counts evenly spread from
# 529,200 (24 s) to 1,322,977 (a prime, 23 samples short of 60 s), and
# analyses them, in a fixed shuffled order, with `zelto_cli analyze
# --paths-file` and one worker (ZELTO_ANALYZE_WORKERS=1) under each audio
# engine: auto, wendra and categorical (the shipped categorical model). When
# the engine reports a track, it reads the analysing process's /proc status:
# the worker (a child of the engine) for auto and wendra; the engine itself
# for categorical, whose tracks run in the engine process one after another
# (so its figures also hold the results the engine keeps for its closing
# `done` line, some 60 KB a categorical track). A short closing track keeps
# the worker alive while the last track's figures are read. Prints, per
# engine, the resident memory (VmRSS) and the peak resident memory (VmHWM)
# after the first, the 100th (when there are that many) and the last track,
# the resident memory after the last over that after the first, and every
# track the engine reports as failed.
#
# The lengths are all at most a minute, so every engine low-passes the whole
# track (the auto and categorical engines look at its first 60 s). The first
# track analysed, 24 s long, has only small prime factors (2^4 3^3 5^2 7^2)
# and is transformed without Bluestein's algorithm; nearly every other length
# has a large prime factor and takes Bluestein's path, over 2^21 or (above
# 47.5 s) 2^22 points, whose tables take some 150 to 300 MB while the track
# runs. What the resident memory gains from the first track to the last is
# memory a worker keeps from one track to the next; the peak also holds
# what the heaviest track needed while it ran. (The process is measured when
# the engine reports the track, which is after the worker gave back what the
# track freed.)
# Run with: bash bench/run.sh worker_memory
#   ZELTO_MEMORY_ENGINES="auto wendra" picks engines; ZELTO_BENCH_DECODER
#   chooses the decoder the engine runs (see bench/analyze/corpus.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="${ZELTO_CLI:-$BUILD/engine/cli/zelto_cli}"  # another engine build to compare with
N="${ZELTO_MEMORY_TRACKS:-320}"
ENGINES="${ZELTO_MEMORY_ENGINES:-auto wendra categorical}"
MODEL_DIR="$ROOT/resources/models/categorical-r11"
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-worker-memory-$(id -u)}"
TRACKS="$DATA/lengths-$N"
mkdir -p "$TRACKS"
if [ "$N" -lt 2 ]; then echo "ZELTO_MEMORY_TRACKS must be at least 2" >&2; exit 2; fi

FFMPEG="$(command -v ffmpeg)"  # the system's decoder has the generators
case "${ZELTO_BENCH_DECODER:-}" in
  "") if [ -x "$ROOT/resources/tools/ffmpeg/ffmpeg" ]; then DECODER_KIND=shipped; else DECODER_KIND=system; fi ;;
  shipped | system) DECODER_KIND="$ZELTO_BENCH_DECODER" ;;
  *) echo "ZELTO_BENCH_DECODER is shipped or system, not '$ZELTO_BENCH_DECODER'" >&2; exit 2 ;;
esac
[ "$DECODER_KIND" = shipped ] && export PATH="$ROOT/resources/tools/ffmpeg:$PATH"

# make_groove <index> <file> [samples]: track <index> of N, with its own
# length (in samples at 22,050 Hz), tempo and key.
FIRST_SAMPLES=529200   # 24 s: 2^4 3^3 5^2 7^2
LAST_SAMPLES=1322977   # a prime
make_groove() {
  local i=$1 out=$2 samples=${3:-}
  [ -s "$out" ] && return
  local bpm beat root third seconds
  [ -n "$samples" ] || samples=$(awk -v i="$i" -v n="$N" -v a="$FIRST_SAMPLES" -v b="$LAST_SAMPLES" \
    'BEGIN { printf "%d", a + int((b - a) * i / (n - 1) + 0.5) }')
  seconds=$(awk -v s="$samples" 'BEGIN { printf "%.3f", s / 22050 + 0.1 }')
  bpm=$(( 90 + (i * 37) % 86 ))
  beat=$(awk -v b="$bpm" 'BEGIN { printf "%.6f", 60 / b }')
  root=$(awk -v i="$i" 'BEGIN { printf "%.3f", 110 * 2 ^ ((i * 7 % 12) / 12) }')
  third=$(awk -v i="$i" 'BEGIN { printf "%.5f", (i % 2) ? 2 ^ (3 / 12) : 2 ^ (4 / 12) }')
  local chord="0.10*sin(2*PI*$root*t)+0.08*sin(2*PI*$root*$third*t)+0.07*sin(2*PI*$root*1.49831*t)"
  local kick="0.6*sin(2*PI*55*mod(t\,$beat))*exp(-14*mod(t\,$beat))+0.3*exp(-300*mod(t\,$beat))"
  local hat="0.05*sin(2*PI*7000*t)*exp(-80*mod(t+$beat/2\,$beat))"
  "$FFMPEG" -v error -nostdin -y \
    -f lavfi -i "aevalsrc=exprs=$chord+$kick+$hat:s=22050:d=$seconds" \
    -f lavfi -i "anoisesrc=c=pink:a=0.03:r=22050:d=$seconds:s=$((i + 1))" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,atrim=end_sample=$samples" -ac 1 -c:a flac "$out.partial.flac"
  mv "$out.partial.flac" "$out"
}

# A fixed shuffle: position p analyses track (p * 151) mod N (151 is prime
# and N is not a multiple of it), so long and short tracks alternate.
if [ $(( N % 151 )) -eq 0 ]; then echo "ZELTO_MEMORY_TRACKS must not be a multiple of 151" >&2; exit 2; fi
LIST="$DATA/order-$N.json"
{
  echo "["
  for p in $(seq 0 $((N - 1))); do
    i=$(( p * 151 % N ))
    make_groove "$i" "$TRACKS/groove-$(printf %04d "$i").flac"
    printf '"%s",\n' "$TRACKS/groove-$(printf %04d "$i").flac"
  done
  make_groove "$N" "$DATA/closing.flac" 441000
  printf '"%s"\n' "$DATA/closing.flac"
  echo "]"
} > "$LIST.partial"
mv "$LIST.partial" "$LIST"

mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
# status <pid> <field>: the field's kB from /proc/<pid>/status ("" once it is gone).
status() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

echo "tracks: $N grooves of distinct lengths from 529,200 to 1,322,977 samples (24.0 to 60.0 s) in $TRACKS, one worker"
echo "decoder: $DECODER_KIND ($(command -v ffmpeg))"
for engine in $ENGINES; do
  extra=()
  [ "$engine" = categorical ] && extra=(--model-directory "$MODEL_DIR")
  start=$(date +%s)
  exec 3< <(ZELTO_ANALYZE_WORKERS=1 exec "$CLI" analyze --audio-engine "$engine" "${extra[@]}" --paths-file "$LIST")
  engine_pid=$!
  exe="$(readlink "/proc/$engine_pid/exe")"
  done_tracks=0 failed=0 measured="" first_pid="" changed=0
  declare -A hwm=() rss=()
  while IFS= read -r line <&3; do
    case "$line" in
      '{"event":"progress"'*) ;;
      '{"event":"error","index"'*)
        failed=$((failed + 1))
        echo "$engine: ${line:0:300}" >&2 ;;
      *) continue ;;
    esac
    done_tracks=$((done_tracks + 1))
    if [ "$engine" = categorical ]; then
      measured=$engine_pid
    else
      measured=""
      for c in $(cat /proc/"$engine_pid"/task/*/children 2>/dev/null); do
        [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$exe" ] && measured=$c
      done
    fi
    [ "$done_tracks" -gt "$N" ] && continue  # the closing track
    [ -z "$first_pid" ] && first_pid=$measured
    [ "$measured" != "$first_pid" ] && changed=1
    case "$done_tracks" in
      1 | 100 | "$N")
        hwm[$done_tracks]=$(status "$measured" VmHWM)
        rss[$done_tracks]=$(status "$measured" VmRSS) ;;
    esac
  done
  exec 3<&-
  wait "$engine_pid" || true
  who="worker"; [ "$engine" = categorical ] && who="engine process"
  if [ "$done_tracks" -ne $((N + 1)) ] || [ "$changed" -ne 0 ] || [ -z "${hwm[$N]:-}" ]; then
    echo "$engine: $done_tracks of $((N + 1)) tracks reported, measured process changed: $changed; no figures" >&2
    continue
  fi
  awk -v e="$engine" -v who="$who" -v n="$N" -v f="$failed" -v s=$(( $(date +%s) - start )) \
    -v h1="${hwm[1]}" -v h100="${hwm[100]:-}" -v hn="${hwm[$N]}" \
    -v r1="${rss[1]}" -v r100="${rss[100]:-}" -v rn="${rss[$N]}" 'BEGIN {
      midr = r100 == "" ? "" : sprintf(", after 100: %.0f MiB", r100 / 1024)
      midh = h100 == "" ? "" : sprintf(" / %.0f", h100 / 1024)
      printf "%s: %s resident memory after track 1: %.0f MiB%s, after %d: %.0f MiB (last/first %.2f); peak %.0f%s / %.0f MiB; %d failed, %d s\n",
        e, who, r1 / 1024, midr, n, rn / 1024, rn / r1, h1 / 1024, midh, hn / 1024, f, s }'
done
