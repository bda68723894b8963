#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, test and run
# Zelto Key. Idempotent: a second run only checks and returns quickly.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ZELTO_SETUP_CACHE:-/var/cache/zelto-key}"
DEPS="$ROOT/.deps"
ORT_VERSION="1.30.0"
# The decoder shipped at resources/tools/ffmpeg/ffmpeg: Debian bookworm's own
# ffmpeg source package (with Debian's patches), built with only what the
# engine's decodes use and without the ~200 shared libraries of the packaged
# program, whose loading costs more than a short decode. Pinned by SHA-256.
FFMPEG_DEB_VERSION="5.1.9-0+deb12u1"
# Each file: name, SHA-256 (checked), SHA-1 (the archive snapshot's name for
# it, tried when the archive has dropped the version).
FFMPEG_SOURCES=(
  "ffmpeg_5.1.9-0+deb12u1.dsc 055f82fca9a92f1d47216be2c2488d09373c7ca154806fbc36b0127c191d5104 eef34692d230066a788b3522bfbf42dc009eafcf"
  "ffmpeg_5.1.9.orig.tar.xz d9b593bb2ba93d4b50f74177e0cdcd41747e708596367deed0c30348a71dd176 c42a24a256e3e9f4b989835bcd1e3b1dbe9bb853"
  "ffmpeg_5.1.9.orig.tar.xz.asc 443e6cdfe1560aab22f90ec40a967866ee04d5bbea32bc32625bd6e514d589f4 1124848c30236f8eba4bc043aa1214c40ff7ccde"
  "ffmpeg_5.1.9-0+deb12u1.debian.tar.xz 71b20472ecd2764bc98e3229d34c0f7c8dcfe4a6cbacc23fd5604c23bac04632 0a01d64d2f0c965ef5be20938c03468e1afec4c4"
)
FFMPEG_POOL="${ZELTO_FFMPEG_POOL:-http://deb.debian.org/debian/pool/main/f/ffmpeg}"
DEBIAN_SNAPSHOT="${ZELTO_DEBIAN_SNAPSHOT:-${ZELTO_FFMPEG_SNAPSHOT:-https://snapshot.debian.org/file}}"
# Every demuxer the engine allows (its format whitelist), every audio decoder
# those containers can hold, and the f32le output with the filters the
# command line inserts for -ss, -t, -ac and -ar. Debian's toolchain setting
# and assembly are kept so that the decoded samples are the same.
FFMPEG_DECODERS="pcm_*,adpcm_*,mp1,mp1float,mp2,mp2float,mp3,mp3float,mp3adu,mp3adufloat,mp3on4,mp3on4float,\
aac,aac_fixed,aac_latm,alac,als,flac,vorbis,opus,wmav1,wmav2,wmapro,wmalossless,wmavoice,ac3,ac3_fixed,eac3,dca,\
truehd,mlp,tak,wavpack,ape,tta,amrnb,amrwb,gsm,gsm_ms,qdm2,qdmc,mace3,mace6,speex,g723_1,g729,sipr,atrac1,atrac3,\
atrac3p,atrac9,cook,ra_144,ra_288,ralf,shorten,mpc7,mpc8,dsd_*,comfortnoise,ilbc,imc,nellymoser,qcelp,evrc,twinvq,\
on2avc,metasound,interplay_dpcm,sol_dpcm,xan_dpcm,derf_dpcm,roq_dpcm,sdx2_dpcm,gremlin_dpcm,hca,hcom,acelp_kelvin,\
siren,msnsiren,dolby_e,s302m,sbc,aptx,aptx_hd,bmv_audio,dst,fastaudio,dss_sp,truespeech,vmdaudio,xma1,xma2,\
wavesynth,smackaud,binkaudio_dct,binkaudio_rdft"
FFMPEG_CONFIGURE=(
  --toolchain=hardened --arch=amd64 --disable-stripping
  --disable-autodetect --enable-zlib --enable-bzlib
  --disable-shared --enable-static --disable-doc --disable-ffplay --disable-ffprobe
  --disable-network --disable-avdevice --disable-swscale --disable-postproc
  --disable-everything
  --enable-protocol=file,pipe
  --enable-demuxer=mp3,flac,wav,aiff,mov,ogg,asf,aac,w64,caf,matroska
  "--enable-decoder=$FFMPEG_DECODERS"
  --enable-parser=mpegaudio,aac,aac_latm,ac3,flac,vorbis,opus,dca,mlp,gsm,g729,amr,tak,sipr,cook,dolby_e,sbc,xma,adx,dvaudio
  --enable-filter=aformat,anull,aresample,atrim,trim,null,format,apad,asetpts,setpts,anullsink,amix
  --enable-muxer=pcm_f32le --enable-encoder=pcm_f32le
)

# SQLCipher, the library rekordbox's encrypted master.db is read and written
# through: Debian's source package of SQLCipher 4.6.1 (bookworm has only the
# 3.x line), pinned by SHA-256, on bookworm's OpenSSL. Its amalgamation is
# compiled into a static library whose every exported symbol carries the
# prefix below, with a header that gives the same names, so that it and the
# system's SQLite (which the rest of the program and the web view use) live
# in one process without taking each other's symbols.
SQLCIPHER_DEB_VERSION="4.6.1-2"
SQLCIPHER_SOURCES=(
  "sqlcipher_4.6.1-2.dsc dbe12db69e46bd2e3db2efc1d780a167e127ede1e97b18d39f9ddbd6a17faf5f e56c780da9b55a45bd05a05c7a52c292df68206c"
  "sqlcipher_4.6.1.orig.tar.gz d8f9afcbc2f4b55e316ca4ada4425daf3d0b4aab25f45e11a802ae422b9f53a3 4bfb66c62aaa843bffc97cb333cb3958883c5ff0"
  "sqlcipher_4.6.1-2.debian.tar.xz 1b779e7bf317d2a9091e1121c2978e6610c91e74dd2370cb1729d38a13257c82 0388333066f7538e0761739386ef06bf10de1704"
)
SQLCIPHER_POOL="${ZELTO_SQLCIPHER_POOL:-http://deb.debian.org/debian/pool/main/s/sqlcipher}"
SQLCIPHER_PREFIX="zsc_"
# Temporary tables and indices stay in memory (no decrypted page on a disk);
# no extension loading; no log of its own (it would write to the engine's
# standard error).
SQLCIPHER_CFLAGS=(
  -O2 -fPIC -fno-strict-aliasing -D_HAVE_SQLITE_CONFIG_H -DNDEBUG
  -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_OS_UNIX=1 -DSQLITE_THREADSAFE=1
  -DSQLITE_TEMP_STORE=3 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLCIPHER_OMIT_LOG
)

# What building, running and testing need. The packages that only model
# building and the benchmarks use are installed by scripts/setup-models.sh.
APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libicu-dev libpcre2-dev libtag1-dev
  libsqlite3-dev libeigen3-dev libfmt-dev libpugixml-dev libplist-dev libexpat1-dev
  ffmpeg nasm dpkg-dev xz-utils zlib1g-dev libbz2-dev curl
  tcl8.6 binutils
  # Debian's patches to SQLCipher edit configure.ac: its configure is made
  # again from them, as Debian's own build does (dh_autoreconf).
  autoconf automake libtool
  python3-cryptography
  nodejs npm
  libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb xauth webkit2gtk-driver dbus xcompmgr
  # The web view's media backend (GStreamer) plays the preview: demuxers and
  # decoders for mp3, wav, flac, ogg (base, good), aiff and AAC (bad), and
  # ALAC and other m4a codecs (libav). The shell prepares the backend's
  # plugin registry at start (its headers).
  libgstreamer1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  libtomlplusplus-dev
  libsodium-dev libzip-dev minisign
  # The updater reads its package (a gzip-compressed tar archive).
  libarchive-dev
  # The rule of the program's own folders reads their access lists; the
  # window tests type into the program's dialogs through XTEST.
  libacl1-dev libxtst-dev
  chromium
  # The exports' tests write onto a real exFAT and FAT stick (an image file
  # mounted through FUSE, as a system without the kernel's drivers mounts one).
  exfatprogs exfat-fuse dosfstools fusefat
)
# Model building and the benchmarks' corpora only (scripts/setup-models.sh):
# the training packages, synthesisers and their instrument sets.
MODEL_APT_PACKAGES=(
  python3-numpy python3-sklearn python3-onnx python3-scipy python3-torch
  fluidsynth fluid-soundfont-gm musescore-general-soundfont freepats timidity
  mma timgm6mb-soundfont
)
if [ "${1:-}" = "--models" ]; then
  APT_PACKAGES+=("${MODEL_APT_PACKAGES[@]}")
fi

log() { printf '[setup] %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

install_apt() {
  local missing=() p
  local -A installed=()
  # One query for all of them (one per package takes a second): the names
  # whose status is "install ok installed"; a name dpkg does not know is
  # missing too.
  while read -r p; do
    installed[$p]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${APT_PACKAGES[@]}" 2>/dev/null |
    awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
  for p in "${APT_PACKAGES[@]}"; do
    [ -n "${installed[${p%%:*}]:-}" ] || missing+=("$p")
  done
  # Node.js may come from outside Debian's packages; only its presence matters.
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    local keep=()
    for p in "${missing[@]}"; do
      [[ "$p" == nodejs || "$p" == npm ]] || keep+=("$p")
    done
    missing=("${keep[@]}")
  fi
  if [ "${#missing[@]}" -eq 0 ]; then
    log "apt packages present"
    return
  fi
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian archive URI of the machine's own bookworm sources (deb822 or one-line form).
debian_archive_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri="$(awk '/^URIs:/{for(i=2;i<=NF;i++) if ($i !~ /security/) {print $i; exit}}' /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^https?:/) {print $i; exit}}' /etc/apt/sources.list)"
  fi
  printf '%s' "$uri"
}

install_onnxruntime() {
  local dest="$DEPS/onnxruntime"
  local stamp="$dest/.stamp-$ORT_VERSION"
  if [ -f "$stamp" ] && [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_cxx_api.h" ]; then
    log "ONNX Runtime present"
    return
  fi
  mkdir -p "$CACHE" "$dest/lib" "$dest/include"

  # Runtime library: taken out of the npm package without running its scripts.
  local tgz="$CACHE/onnxruntime-node-$ORT_VERSION.tgz"
  if [ ! -s "$tgz" ]; then
    log "fetching onnxruntime-node $ORT_VERSION"
    local tmp; tmp="$(mktemp -d)"
    (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
    mv "$tmp"/onnxruntime-node-*.tgz "$tgz"
    rm -rf "$tmp"
  fi
  tar -xzf "$tgz" -C "$dest/lib" --strip-components=5 \
    "package/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"

  # Headers: Debian trixie's dev package, downloaded (never installed) with a private apt state.
  local hdr_deb
  hdr_deb="$(ls "$CACHE"/libonnxruntime-dev_*.deb 2>/dev/null | head -n1 || true)"
  if [ -z "$hdr_deb" ]; then
    local uri; uri="$(debian_archive_uri)"
    if [ -z "$uri" ]; then
      echo "setup: cannot find the Debian archive in the apt sources" >&2
      exit 1
    fi
    local apt_dir="$CACHE/apt-trixie"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$uri" > "$apt_dir/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=-"
                -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                -o "APT::Architecture=amd64" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
    log "downloading libonnxruntime-dev headers from trixie"
    apt-get "${opts[@]}" update -qq
    (cd "$CACHE" && apt-get "${opts[@]}" download libonnxruntime-dev >/dev/null)
    hdr_deb="$(ls "$CACHE"/libonnxruntime-dev_*.deb | head -n1)"
  fi
  local x; x="$(mktemp -d)"
  dpkg-deb -x "$hdr_deb" "$x"
  local inc; inc="$(dirname "$(find "$x" -name onnxruntime_cxx_api.h | head -n1)")"
  cp -r "$inc"/. "$dest/include/"
  rm -rf "$x"
  touch "$stamp"
  log "ONNX Runtime ready in $dest"
}

# The front end's npm packages, exactly as the lock file pins them; skipped
# while node_modules was installed from the same lock file.
install_frontend() {
  local dir="$ROOT/frontend"
  [ -f "$dir/package-lock.json" ] || return 0
  local want; want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  local stamp="$dir/node_modules/.zelto-lock-sha256"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    log "front end packages present"
    return
  fi
  log "installing the front end's packages (npm ci)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  printf '%s\n' "$want" > "$stamp"
}

# Fetches pinned source files into a folder: each entry is "name sha256
# sha1"; a file already there with its SHA-256 is kept, else it is fetched
# from the Debian pool, or from the archive snapshot by its SHA-1 when the
# pool has dropped the version, and checked.
fetch_pinned() {
  local dir="$1" pool="$2"; shift 2
  mkdir -p "$dir"
  local entry file sum sha1
  for entry in "$@"; do
    read -r file sum sha1 <<< "$entry"
    if [ -f "$dir/$file" ] && echo "$sum  $dir/$file" | sha256sum --check --status; then
      continue
    fi
    log "fetching $file"
    rm -f "$dir/$file.partial"
    if ! curl -fsSL --retry 3 -o "$dir/$file.partial" "$pool/$file" &&
      ! curl -fsSL --retry 3 -o "$dir/$file.partial" "$DEBIAN_SNAPSHOT/$sha1"; then
      echo "setup: cannot fetch $file ($pool/$file, $DEBIAN_SNAPSHOT/$sha1)" >&2
      exit 1
    fi
    if ! echo "$sum  $dir/$file.partial" | sha256sum --check --status; then
      echo "setup: $file does not have the pinned SHA-256 $sum" >&2
      rm -f "$dir/$file.partial"
      exit 1
    fi
    mv "$dir/$file.partial" "$dir/$file"
  done
}

# Fetches the pinned source files, checks them, unpacks them with Debian's
# patches, builds the decoder and installs it at resources/tools/ffmpeg/ffmpeg.
# The built program is kept under $CACHE, keyed by the version and the
# configure options, so a later run (or another checkout) only copies it.
install_decoder() {
  local key
  key="$(printf '%s\n' "$FFMPEG_DEB_VERSION" "${FFMPEG_CONFIGURE[@]}" | sha256sum | cut -c1-16)"
  local cached="$CACHE/ffmpeg-lean/$FFMPEG_DEB_VERSION-$key/ffmpeg"
  local dest="$ROOT/resources/tools/ffmpeg/ffmpeg"
  if [ -x "$dest" ] && [ -f "$cached" ] && cmp -s "$cached" "$dest"; then
    log "decoder present ($FFMPEG_DEB_VERSION)"
    return
  fi
  if [ ! -f "$cached" ]; then
    local src="$CACHE/ffmpeg-source"
    fetch_pinned "$src" "$FFMPEG_POOL" "${FFMPEG_SOURCES[@]}"
    local work; work="$(mktemp -d)"
    log "building the decoder ($FFMPEG_DEB_VERSION, $(nproc) cores)"
    # dpkg-source checks the files against the checksums in the .dsc and
    # applies Debian's patches.
    if ! (cd "$work" && dpkg-source -x "$src/${FFMPEG_SOURCES[0]%% *}" source >unpack.log 2>&1); then
      cat "$work/unpack.log" >&2
      echo "setup: the decoder's source did not unpack (build folder kept: $work)" >&2
      exit 1
    fi
    mkdir -p "$work/build"
    if ! (cd "$work/build" && ../source/configure "${FFMPEG_CONFIGURE[@]}" >configure.log 2>&1); then
      tail -n 30 "$work/build/configure.log" >&2
      echo "setup: the decoder's configure failed (build folder kept: $work)" >&2
      exit 1
    fi
    if ! (cd "$work/build" && make -j "$(nproc)" ffmpeg >make.log 2>&1); then
      tail -n 30 "$work/build/make.log" >&2
      echo "setup: the decoder's build failed (build folder kept: $work)" >&2
      exit 1
    fi
    mkdir -p "$(dirname "$cached")"
    strip -o "$cached.partial" "$work/build/ffmpeg"
    mv "$cached.partial" "$cached"
    rm -rf "$work"
  fi
  mkdir -p "$(dirname "$dest")"
  install -m 0755 "$cached" "$dest.partial"
  mv "$dest.partial" "$dest"
  log "decoder installed at resources/tools/ffmpeg/ffmpeg"
}

# Builds SQLCipher once into the set-up cache and installs it in
# .deps/sqlcipher: the static library libzelto_sqlcipher.a and the header
# zelto_sqlcipher.h. The cache is keyed by the version, the prefix, the
# compiler options and this function's own text, so that any change of the
# recipe builds the library again.
install_sqlcipher() {
  local key
  key="$(printf '%s\n' "$SQLCIPHER_DEB_VERSION" "$SQLCIPHER_PREFIX" "${SQLCIPHER_CFLAGS[@]}" "$(declare -f install_sqlcipher)" |
    sha256sum | cut -c1-16)"
  local cached="$CACHE/sqlcipher/$SQLCIPHER_DEB_VERSION-$key"
  local dest="$DEPS/sqlcipher"
  if [ -f "$dest/.stamp-$key" ] && [ -f "$dest/lib/libzelto_sqlcipher.a" ] && [ -f "$dest/include/zelto_sqlcipher.h" ]; then
    log "SQLCipher present ($SQLCIPHER_DEB_VERSION)"
    return
  fi
  if [ ! -f "$cached/lib/libzelto_sqlcipher.a" ]; then
    local src="$CACHE/sqlcipher-source"
    fetch_pinned "$src" "$SQLCIPHER_POOL" "${SQLCIPHER_SOURCES[@]}"
    local work; work="$(mktemp -d)"
    log "building SQLCipher ($SQLCIPHER_DEB_VERSION)"
    if ! (cd "$work" && dpkg-source -x "$src/${SQLCIPHER_SOURCES[0]%% *}" source >unpack.log 2>&1); then
      cat "$work/unpack.log" >&2
      echo "setup: SQLCipher's source did not unpack (build folder kept: $work)" >&2
      exit 1
    fi
    # dpkg-source applied Debian's patches; some edit only configure.ac, so
    # configure and what it uses are made again from the patched sources,
    # as Debian's build does (autoreconf -f -i), before it runs.
    if ! (cd "$work/source" && autoreconf -f -i >../autoreconf.log 2>&1); then
      tail -n 30 "$work/autoreconf.log" >&2
      echo "setup: SQLCipher's configure was not made again (build folder kept: $work)" >&2
      exit 1
    fi
    mkdir -p "$work/build"
    # configure writes sqlite_cfg.h (what this system has); the amalgamation
    # is made from the patched sources by the project's own Tcl script.
    if ! (cd "$work/build" && ../source/configure --disable-tcl --enable-tempstore=always \
          CFLAGS="-DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL" LDFLAGS="-lcrypto" >configure.log 2>&1 &&
          make sqlite3.c >make.log 2>&1); then
      tail -n 30 "$work/build/configure.log" "$work/build/make.log" >&2 2>/dev/null
      echo "setup: SQLCipher's amalgamation was not made (build folder kept: $work)" >&2
      exit 1
    fi
    local b="$work/build"
    # The patches took effect: Debian's disables malloc_usable_size, which
    # configure would otherwise find on this system.
    if grep -q -E '^#define HAVE_MALLOC_USABLE_SIZE' "$b/sqlite_cfg.h"; then
      echo "setup: SQLCipher's configuration still uses malloc_usable_size (build folder kept: $work)" >&2
      exit 1
    fi
    if ! gcc "${SQLCIPHER_CFLAGS[@]}" -I"$b" -c "$b/sqlite3.c" -o "$b/sqlcipher.o" 2>"$b/compile.log"; then
      tail -n 30 "$b/compile.log" >&2
      echo "setup: SQLCipher did not compile (build folder kept: $work)" >&2
      exit 1
    fi
    if nm -u "$b/sqlcipher.o" | grep -q -w malloc_usable_size; then
      echo "setup: SQLCipher's library calls malloc_usable_size (build folder kept: $work)" >&2
      exit 1
    fi
    # Every symbol the object defines for others gets the prefix.
    nm -g --defined-only "$b/sqlcipher.o" | awk '{print $3}' | sort -u > "$b/exported"
    if grep -v -E '^(sqlite3|sqlcipher)' "$b/exported" >&2; then
      echo "setup: SQLCipher exports symbols of other names (listed above)" >&2
      exit 1
    fi
    awk -v p="$SQLCIPHER_PREFIX" '{print $1, p $1}' "$b/exported" > "$b/rename"
    objcopy --redefine-syms="$b/rename" "$b/sqlcipher.o" "$b/renamed.o"
    if nm -g --defined-only "$b/renamed.o" | awk '{print $3}' | grep -v "^$SQLCIPHER_PREFIX" >&2; then
      echo "setup: SQLCipher kept symbols without the prefix (listed above)" >&2
      exit 1
    fi
    mkdir -p "$b/out/lib" "$b/out/include"
    ar rcs "$b/out/lib/libzelto_sqlcipher.a" "$b/renamed.o"
    # The header: every identifier of sqlite3.h that begins with "sqlite3"
    # (functions, variables, types) under its prefixed name, then the
    # library's own header.
    cp "$b/sqlite3.h" "$b/out/include/zelto_sqlcipher_sqlite3.h"
    {
      echo "/* SQLCipher $SQLCIPHER_DEB_VERSION's interface under the names its library was built with (every"
      echo "   symbol prefixed \"$SQLCIPHER_PREFIX\"), made by scripts/setup.sh. The system's SQLite and this"
      echo "   one never meet in one translation unit. */"
      echo "#ifndef ZELTO_SQLCIPHER_H"
      echo "#define ZELTO_SQLCIPHER_H"
      echo "#ifdef SQLITE3_H"
      echo "#error \"SQLite's and SQLCipher's interfaces cannot meet in one translation unit\""
      echo "#endif"
      grep -oE '\bsqlite3(_[A-Za-z0-9_]+)?\b' "$b/sqlite3.h" | sort -u |
        grep -v -x -F -f <(grep -oE '^#[[:space:]]*define[[:space:]]+sqlite3[A-Za-z0-9_]*' "$b/sqlite3.h" | awk '{print $NF}') |
        awk -v p="$SQLCIPHER_PREFIX" '{print "#define " $1 " " p $1}'
      # The key functions are declared for a build with the codec.
      echo "#define SQLITE_HAS_CODEC 1"
      echo "#include \"zelto_sqlcipher_sqlite3.h\""
      echo "#endif"
    } > "$b/out/include/zelto_sqlcipher.h"
    rm -rf "$cached.partial"
    mkdir -p "$(dirname "$cached")"
    cp -r "$b/out" "$cached.partial"
    rm -rf "$cached"
    mv "$cached.partial" "$cached"
    rm -rf "$work"
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  cp -r "$cached/lib" "$cached/include" "$dest/"
  touch "$dest/.stamp-$key"
  log "SQLCipher installed in .deps/sqlcipher"
}

install_apt
install_onnxruntime
install_decoder
install_sqlcipher
install_frontend

# The MCP client that the test suite drives `zelto-key --mcp` with (npm,
# pinned by its lock file); reinstalled only when the lock file changed.
install_mcp_client_test() {
  local dir="$ROOT/desktop/ai/mcp_client_test"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.zelto-lock"; then
    log "MCP test client present"
    return
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --silent)
  cp "$dir/package-lock.json" "$dir/node_modules/.zelto-lock"
  log "MCP test client installed"
}
install_mcp_client_test
