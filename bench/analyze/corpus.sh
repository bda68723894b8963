# The analysis benchmarks' corpus, sourced by their run scripts: eight varied
# five-minute tracks (tempos from 95 to 174 BPM, major and minor keys, MP3,
# FLAC, AAC, Ogg Vorbis and WAV, 44.1 and 48 kHz, stereo and mono), made once
# with the decoder's own generators and kept under $DATA/corpus. Sets DATA,
# CORPUS, FFMPEG (the system's decoder, which makes the corpus) and DECODER
# (the one the engine runs and the bare decodes use, printed as DECODER_TEXT).
# ZELTO_BENCH_DECODER=shipped puts resources/tools/ffmpeg first on PATH, as
# the desktop does for the engine; =system leaves PATH as it is; the default
# is the shipped decoder when scripts/setup.sh has installed it.
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-analyze-$(id -u)}"
CORPUS="$DATA/corpus"
mkdir -p "$CORPUS"
FFMPEG="$(command -v ffmpeg)"
SHIPPED_DECODER_DIR="$ROOT/resources/tools/ffmpeg"
case "${ZELTO_BENCH_DECODER:-}" in
  "") if [ -x "$SHIPPED_DECODER_DIR/ffmpeg" ]; then DECODER_KIND=shipped; else DECODER_KIND=system; fi ;;
  shipped | system) DECODER_KIND="$ZELTO_BENCH_DECODER" ;;
  *) echo "ZELTO_BENCH_DECODER is shipped or system, not '$ZELTO_BENCH_DECODER'" >&2; exit 2 ;;
esac
if [ "$DECODER_KIND" = shipped ]; then
  if [ ! -x "$SHIPPED_DECODER_DIR/ffmpeg" ]; then
    echo "no decoder at $SHIPPED_DECODER_DIR/ffmpeg: scripts/setup.sh builds it" >&2
    exit 2
  fi
  export PATH="$SHIPPED_DECODER_DIR:$PATH"
fi
DECODER="$(command -v ffmpeg)"
DECODER_TEXT="decoder: $DECODER_KIND ($DECODER)"

tone() { echo "$2*sin(2*PI*$1*t)"; }
chord() { echo "($(tone "$1" 0.10)+$(tone "$2" 0.08)+$(tone "$3" 0.07)+$(tone "$4" 0.07))"; }
# <beat seconds> : a decaying 55 Hz kick with a click on every beat.
kick() { echo "0.6*sin(2*PI*55*mod(t\,$1))*exp(-14*mod(t\,$1))+0.3*exp(-300*mod(t\,$1))"; }
# <chord A> <chord B> : two chords alternating every two seconds.
two() { echo "if(lt(mod(t\,4)\,2)\,$1\,$2)"; }

# make_track <name.ext> <expression> <noise amplitude> <rate> <layout> <codec args...>
make_track() {
  local out="$CORPUS/$1" expr="$2" noise="$3" rate="$4" layout="$5"; shift 5
  [ -s "$out" ] && return
  "$FFMPEG" -v error -nostdin -y \
    -f lavfi -i "aevalsrc=exprs=${expr}:s=${rate}:d=300" \
    -f lavfi -i "anoisesrc=c=pink:a=${noise}:r=${rate}:d=300:s=5" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=${layout}" \
    "$@" "$out.partial.${out##*.}"
  mv "$out.partial.${out##*.}" "$out"
}

AM="$(chord 110 220 261.63 329.63)"; DM="$(chord 146.83 293.66 349.23 440)"; E="$(chord 82.41 164.81 207.65 246.94)"
C="$(chord 130.81 261.63 329.63 392)"; G="$(chord 98 196 246.94 293.66)"
FSM="$(chord 92.5 185 220 277.18)"; BM="$(chord 123.47 246.94 293.66 369.99)"
D="$(chord 146.83 293.66 369.99 440)"; A="$(chord 110 220 277.18 329.63)"
EM="$(chord 82.41 164.81 196 246.94)"; BB="$(chord 116.54 233.08 293.66 349.23)"; F="$(chord 87.31 174.61 220 261.63)"
HAT_128="0.05*sin(2*PI*7000*t)*exp(-80*mod(t+0.234375\,0.46875))"

make_track a-minor-120.mp3 "if(lt(mod(t\,4)\,1)\,$AM\,if(lt(mod(t\,4)\,2)\,$DM\,if(lt(mod(t\,4)\,3)\,$E\,$AM)))+$(kick 0.5)" 0.03 44100 stereo -c:a libmp3lame -b:a 320k
make_track a-minor-120.flac "if(lt(mod(t\,4)\,1)\,$AM\,if(lt(mod(t\,4)\,2)\,$DM\,if(lt(mod(t\,4)\,3)\,$E\,$AM)))+$(kick 0.5)" 0.03 44100 stereo -c:a flac
make_track c-major-128.mp3 "$(two "$C" "$G")+$(kick 0.46875)+$HAT_128" 0.02 44100 stereo -c:a libmp3lame -b:a 192k
make_track f-sharp-minor-174.m4a "$(two "$FSM" "$BM")+$(kick 0.344828)" 0.04 44100 stereo -c:a aac -b:a 192k
make_track d-major-95.ogg "$(two "$D" "$A")+$(kick 0.631579)" 0.02 44100 stereo -c:a libvorbis -q:a 5
make_track e-minor-140.wav "$(two "$EM" "$(chord 123.47 246.94 293.66 369.99)")+$(kick 0.428571)" 0.05 44100 stereo -c:a pcm_s16le
make_track b-flat-major-100-mono.mp3 "$(two "$BB" "$F")+$(kick 0.6)" 0.03 48000 mono -c:a libmp3lame -b:a 256k
make_track a-minor-124-48k.flac "$(two "$AM" "$E")+$(kick 0.483871)" 0.03 48000 stereo -c:a flac

