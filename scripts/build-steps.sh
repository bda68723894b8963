# Build steps that scripts/test.sh and scripts/run.sh share; sourced, with
# ROOT (the source tree) and BUILD (the build folder) set.

# The front end's production build (frontend/dist, which the desktop program
# embeds), made only when its inputs differ from those of the build that
# made frontend/dist, or frontend/dist differs from what that build wrote.
# An unchanged front end is left untouched, so the embedding step and the
# desktop library are not redone. Sets FRONTEND_BUILT to 1 when it built.
FRONTEND_STAMP="$ROOT/frontend/node_modules/.zelto-dist-sha256"

# The digest of every file under the given paths (names and contents).
tree_digest() {
  { find "$@" -type f -print0 2>/dev/null || true; } | LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1
}

# What the production build reads: the sources, pages and static files,
# the package, compiler and bundler settings, the installed packages, and
# the program configuration (its version).
frontend_inputs_digest() {
  (cd "$ROOT" && tree_digest frontend/src frontend/public frontend/index.html frontend/splash.html \
    frontend/package.json frontend/package-lock.json frontend/tsconfig.json frontend/vite.config.ts \
    frontend/node_modules/.package-lock.json desktop/context/zelto-key.conf.json)
}

frontend_dist_digest() {
  (cd "$ROOT" && tree_digest frontend/dist)
}

build_frontend() {
  FRONTEND_BUILT=0
  local inputs
  inputs="$(frontend_inputs_digest)"
  if [ -f "$ROOT/frontend/dist/index.html" ] && [ -f "$FRONTEND_STAMP" ] &&
    [ "$(cat "$FRONTEND_STAMP")" = "$inputs $(frontend_dist_digest)" ]; then
    return 0
  fi
  rm -f "$FRONTEND_STAMP"
  (cd "$ROOT/frontend" && npm run --silent build >&2)
  printf '%s %s\n' "$inputs" "$(frontend_dist_digest)" > "$FRONTEND_STAMP"
  FRONTEND_BUILT=1
}

# Benchmarks and model tools are left out: no test runs them. The project's
# libraries are shared, so that an edit of one engine source relinks one
# library rather than every test program; the engine program itself links
# static archives of the same objects, since some tests run it as another
# user, who may not reach libraries inside the build folder (a clone in a
# private folder). Sources compile in batches (unity build). Debug
# information is line tables only (-g1: backtraces and failure locations, no
# variables), which compiles faster; the code generated is the same at every
# level. Both commands configure alike, so either uses what the other built.
# The front end chosen for embedding (frontend/dist or the stand-in page) is
# read here, so this runs after every build of the front end.
configure_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DZELTO_BUILD_BENCH=OFF -DZELTO_BUILD_TOOLS=OFF -DZELTO_SHARED_LIBS=ON >/dev/null
  touch "$BUILD/.zelto-configured"
}
