#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, test and run
# Zelto Key. Idempotent: a second run only checks and returns quickly.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ZELTO_SETUP_CACHE:-/var/cache/zelto-key}"
DEPS="$ROOT/.deps"
ORT_VERSION="1.30.0"

# What building, running and testing need. The packages that only model
# building and the benchmarks use are installed by scripts/setup-models.sh.
APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libicu-dev libpcre2-dev libtag1-dev
  libsqlite3-dev libeigen3-dev libfmt-dev libpugixml-dev libplist-dev libexpat1-dev
  ffmpeg
  python3-cryptography
  nodejs npm
  libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb xauth webkit2gtk-driver dbus
  libtomlplusplus-dev
  libsodium-dev libzip-dev minisign
  chromium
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
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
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

install_apt
install_onnxruntime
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
