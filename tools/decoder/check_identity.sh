#!/usr/bin/env bash
# Checks that the decoder build under resources/tools/ffmpeg writes the same
# bytes as the system's ffmpeg for every argument list the engine runs, on a
# corpus of every accepted format generated here, and fails where the system
# one fails. Usage: tools/decoder/check_identity.sh [LEAN] [REFERENCE]
# Prints one line per file and list, then a summary; exits 1 on any mismatch.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LEAN="${1:-$ROOT/resources/tools/ffmpeg/ffmpeg}"
REF="${2:-/usr/bin/ffmpeg}"
for bin in "$LEAN" "$REF"; do
  [ -x "$bin" ] || { echo "check_identity: no decoder at $bin" >&2; exit 2; }
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
C="$WORK/corpus"
mkdir -p "$C"

# The engine's input options (pcmgate::decoder_input_arguments).
WL="mp3,flac,wav,aiff,mov,mp4,m4a,3gp,3g2,mj2,ogg,asf,aac,w64,caf,matroska,webm"
input_args() { printf '%s\n' -threads 1 -format_whitelist "$WL" -protocol_whitelist file,pipe -i "$1"; }

# ---- corpus (made with the reference decoder's encoders) ----
gen() { "$REF" -v error -nostdin -y "$@"; }
# Two different channels: a decaying chord with a pulse on the left, a
# detuned tone with noise on the right, so downmixing and resampling matter.
SIG='0.4*sin(2*PI*220*t)*exp(-3*mod(t\,0.5))+0.2*sin(2*PI*331*t)+0.05*sin(2*PI*7040*t)|0.3*sin(2*PI*441*t+1)+0.1*sin(2*PI*55*t)+0.03*(random(0)-0.5)'
src() { # RATE CHANNELS SECONDS
  if [ "$2" = 1 ]; then
    printf '%s\n' -f lavfi -i "aevalsrc=${SIG%%|*}:s=$1:d=$3"
  else
    printf '%s\n' -f lavfi -i "aevalsrc=$SIG:s=$1:d=$3"
  fi
}
mapfile -t S44 < <(src 44100 2 12)
mapfile -t S48 < <(src 48000 2 12)
mapfile -t S96 < <(src 96000 2 12)
mapfile -t M44 < <(src 44100 1 12)
mapfile -t M48 < <(src 48000 1 12)
gen -f lavfi -i "color=c=orange:s=64x64:d=1" -frames:v 1 "$WORK/cover.png"
gen -f lavfi -i "color=c=orange:s=64x64:d=1" -frames:v 1 "$WORK/cover.jpg"
TAGS=(-metadata title="Prueba" -metadata artist="Zelto" -metadata album="Corpus")

gen "${S44[@]}" -i "$WORK/cover.png" -map 0 -map 1 -c:a libmp3lame -b:a 320k -c:v copy -disposition:v attached_pic -id3v2_version 3 "${TAGS[@]}" "$C/cbr320_id3_cover.mp3"
gen "${M48[@]}" -c:a libmp3lame -q:a 4 "${TAGS[@]}" "$C/vbr_mono48.mp3"
gen "${S44[@]}" -c:a libmp3lame -b:a 128k -write_xing 0 -write_id3v1 1 "${TAGS[@]}" "$C/cbr128_noxing_id3v1.mp3"
gen "${S48[@]}" -c:a mp2 -b:a 256k -f mp2 "$C/layer2.mp3"
gen "${S44[@]}" -i "$WORK/cover.jpg" -map 0 -map 1 -c:a aac -b:a 256k -c:v copy -disposition:v attached_pic "${TAGS[@]}" "$C/aac_cover.m4a"
gen "${M48[@]}" -c:a aac -b:a 96k "$C/aac_mono48.m4a"
gen "${S44[@]}" -c:a alac "$C/alac16.m4a"
gen "${S96[@]}" -c:a alac -sample_fmt s32p "$C/alac24_96.m4a"
gen "${S44[@]}" -i "$WORK/cover.png" -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic "${TAGS[@]}" "$C/flac16_cover.flac"
gen "${S96[@]}" -c:a flac -sample_fmt s32 "$C/flac24_96.flac"
gen "${M48[@]}" -c:a flac "$C/flac_mono48.flac"
gen "${S44[@]}" -c:a pcm_s16le "${TAGS[@]}" "$C/s16.wav"
gen "${S96[@]}" -c:a pcm_s24le "$C/s24_96.wav"
gen "${M48[@]}" -c:a pcm_f32le "$C/f32_mono48.wav"
gen "${S44[@]}" -c:a pcm_u8 "$C/u8.wav"
gen "${S44[@]}" -c:a adpcm_ms "$C/adpcm_ms.wav"
gen "${S44[@]}" -c:a adpcm_ima_wav "$C/adpcm_ima.wav"
gen "${S44[@]}" -c:a libmp3lame -b:a 192k -f wav "$C/mp3_in.wav"
gen "${S44[@]}" -c:a pcm_s16be "${TAGS[@]}" "$C/s16.aiff"
gen "${S48[@]}" -c:a pcm_s24be "$C/s24_48.aif"
gen "${S44[@]}" -c:a pcm_s16le -f aiff "$C/sowt.aif"
gen "${S44[@]}" -c:a adpcm_ima_qt -f aiff "$C/ima4.aif"
gen "${S44[@]}" -c:a libvorbis -q:a 5 "${TAGS[@]}" "$C/vorbis.ogg"
gen "${M48[@]}" -c:a libvorbis -q:a 3 "$C/vorbis_mono48.ogg"
gen "${S48[@]}" -c:a libopus -b:a 128k "$C/opus.ogg"
gen "${S44[@]}" -c:a libopus -b:a 96k "$C/opus44.opus"
gen "${S44[@]}" -c:a flac -f ogg "$C/flac_in.ogg"
gen "${S44[@]}" -c:a wmav2 -b:a 128k "${TAGS[@]}" "$C/wmav2.wma"
gen "${M44[@]}" -c:a wmav1 -b:a 64k "$C/wmav1_mono.wma"
gen "${S44[@]}" -c:a aac -b:a 192k "$C/adts.aac"
gen "${S44[@]}" -c:a alac "$C/alac.caf"
gen "${S48[@]}" -c:a pcm_s16le "$C/s16.w64"
gen "${S44[@]}" -c:a flac "$C/flac.mka"
gen "${S48[@]}" -c:a ac3 -b:a 384k "$C/ac3.mka"
gen "${S48[@]}" -c:a eac3 -b:a 256k -f mp4 "$C/eac3.m4a"
gen "${S48[@]}" -c:a libopus -b:a 128k "$C/opus.webm"
gen "${S44[@]}" -f lavfi -i "testsrc=s=160x120:r=10:d=12" -map 1 -map 0 -c:v mpeg4 -c:a aac -b:a 128k "$C/video_first.mp4"
# Files the decoder must refuse: cut short, garbage with an audio name, text.
head -c 2000 "$C/flac16_cover.flac" > "$C/bad_cut.flac"
head -c 300 "$C/aac_cover.m4a" > "$C/bad_cut.m4a"
head -c 65536 /dev/urandom > "$C/bad_random.mp3"
head -c 150000 "$C/cbr320_id3_cover.mp3" > "$C/cut_mid.mp3"
printf 'not audio at all\n%.0s' $(seq 200) > "$C/bad_text.wav"

# ---- the engine's argument lists ----
# name|options before the input|options after the input (fd 3 is a second output)
LISTS=(
  "mono_90||-t 90 -ac 1 -ar 22050 -f f32le pipe:1"
  "rhythm_900.1||-t 900.1 -ac 1 -ar 22050 -f f32le pipe:1"
  "stereo_loader||-t 901 -ac 2 -ar 22050 -f f32le pipe:1"
  "shared_mono_stereo||-t 900.1 -ac 1 -ar 22050 -f f32le pipe:1 -t 901 -ac 2 -ar 22050 -f f32le pipe:3"
  "key_excerpt|-ss 2.500000|-t 8.0 -ac 1 -ar 22050 -f f32le pipe:1"
  "key_excerpt_long|-ss 0.000000|-t 20.0 -ac 1 -ar 22050 -f f32le pipe:1"
  "key_full||-t 900 -ac 1 -ar 22050 -f f32le pipe:1"
  "categorical||-map 0:a:0 -vn -ac 1 -ar 44100 -f f32le pipe:1"
)

run_one() { # BIN FILE BEFORE AFTER OUT
  local bin="$1" file="$2" before="$3" after="$4" out="$5" rc=0
  local -a argv=("$bin" -v error -nostdin)
  # shellcheck disable=SC2206
  [ -n "$before" ] && argv+=($before)
  mapfile -t inp < <(input_args "$file")
  argv+=("${inp[@]}")
  # shellcheck disable=SC2206
  argv+=($after)
  "${argv[@]}" > "$out.1" 3> "$out.3" 2> /dev/null || rc=$?
  echo "$rc"
}

total=0; same=0; refused=0
printf '%-26s %-20s %-10s %s\n' FILE LIST RESULT "BYTES/EXIT"
for f in "$C"/*; do
  name="$(basename "$f")"
  for entry in "${LISTS[@]}"; do
    IFS='|' read -r lname before after <<< "$entry"
    rc_ref="$(run_one "$REF" "$f" "$before" "$after" "$WORK/ref")"
    rc_lean="$(run_one "$LEAN" "$f" "$before" "$after" "$WORK/lean")"
    total=$((total + 1))
    ok_ref=$([ "$rc_ref" = 0 ] && echo ok || echo fail)
    ok_lean=$([ "$rc_lean" = 0 ] && echo ok || echo fail)
    if [ "$ok_ref" != "$ok_lean" ]; then
      result="DIFFERENT"; detail="exit ref=$rc_ref lean=$rc_lean"
    elif [ "$ok_ref" = fail ]; then
      result="refused"; detail="exit ref=$rc_ref lean=$rc_lean"; refused=$((refused + 1)); same=$((same + 1))
    elif cmp -s "$WORK/ref.1" "$WORK/lean.1" && cmp -s "$WORK/ref.3" "$WORK/lean.3"; then
      result="identical"; detail="$(stat -c %s "$WORK/ref.1")+$(stat -c %s "$WORK/ref.3")"; same=$((same + 1))
      [ -s "$WORK/ref.1" ] || result="both-empty"
    else
      result="DIFFERENT"; detail="ref $(stat -c %s "$WORK/ref.1")+$(stat -c %s "$WORK/ref.3") lean $(stat -c %s "$WORK/lean.1")+$(stat -c %s "$WORK/lean.3")"
    fi
    printf '%-26s %-20s %-10s %s\n' "$name" "$lname" "$result" "$detail"
  done
done
echo "decoders: lean $LEAN, reference $REF ($("$REF" -version | head -n1 | cut -d' ' -f1-3))"
echo "summary: $same of $total runs match ($refused refused by both)"
[ "$same" -eq "$total" ]
