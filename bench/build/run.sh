#!/usr/bin/env bash
# Times the whole test command on a small machine: a clean clone of the
# current commit, an empty compiler cache, pinned to two cores.
#
#   bash bench/run.sh build [REF]        (REF: a commit, default HEAD)
#
# Phases: set-up (scripts/setup.sh with the Debian packages already
# installed), build (scripts/test.sh up to its ctest call), tests (ctest),
# then the edit cycle: one engine .cpp changed, the test command's build run
# again and that group's test program run. Prints wall and CPU seconds
# (user+sys of every child) per phase, the slowest compile units and links of
# the cold build (from .ninja_log), and leaves the logs in the printed folder.
#
# Environment: ZELTO_BENCH_CPUS (default 0,1), ZELTO_BENCH_EDIT (engine source
# to edit, default engine/key/camelot.cpp), ZELTO_BENCH_KEEP=1 keeps the clone.
# ZELTO_BENCH_EDIT_ONLY=1 measures the edit cycle alone: the clone is built
# with the caller's compiler cache ($CCACHE_DIR) and its tests are not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
REF="${1:-HEAD}"
CPUS="${ZELTO_BENCH_CPUS:-0,1}"
EDIT="${ZELTO_BENCH_EDIT:-engine/key/camelot.cpp}"
COMMIT="$(git -C "$ROOT" rev-parse --verify "$REF^{commit}")"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zelto-build-bench.XXXXXX")"
SRC="$WORK/src"
LOGS="$WORK/logs"
mkdir -p "$LOGS" "$WORK/ccache" "$WORK/shim"
cleanup() {
  if [ "${ZELTO_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$SRC" "$WORK/ccache"; fi
}
trap cleanup EXIT

git clone --quiet --no-hardlinks "$ROOT" "$SRC"
git -C "$SRC" checkout --quiet --detach "$COMMIT"

EDIT_ONLY="${ZELTO_BENCH_EDIT_ONLY:-0}"
if [ "$EDIT_ONLY" != 1 ]; then
  # A compiler cache of its own, empty, so that every unit really compiles.
  export CCACHE_DIR="$WORK/ccache"
fi
# Paths relative to the clone, so that a shared cache's entries match.
export CCACHE_BASEDIR="$SRC"
unset ZELTO_BUILD_DIR

# ctest is wrapped so that the test command's own script can be timed as it
# is: the wrapper notes when the tests start and what they cost.
REAL_CTEST="$(command -v ctest)"
cat > "$WORK/shim/ctest" <<EOF
#!/usr/bin/env bash
date +%s.%N > "$LOGS/ctest.start"
[ "$EDIT_ONLY" = 1 ] && exit 0
exec /usr/bin/time -f '%e %U %S' -o "$LOGS/ctest.time" "$REAL_CTEST" "\$@"
EOF
chmod +x "$WORK/shim/ctest"

now() { date +%s.%N; }
PIN=(taskset -c "$CPUS")
# run_timed NAME CMD...: wall, user and system seconds of CMD into $LOGS/NAME.time
run_timed() {
  local name="$1"; shift
  /usr/bin/time -f '%e %U %S' -o "$LOGS/$name.time" "$@" > "$LOGS/$name.log" 2>&1
}
fmt() { awk -v w="$1" -v u="$2" -v s="$3" 'BEGIN{printf "%8.1f s wall %8.1f s CPU (%.1f min wall)", w, u+s, w/60}'; }

echo "build bench: commit $COMMIT, cpus $CPUS, logs in $LOGS$([ "$EDIT_ONLY" = 1 ] && echo ", edit cycle only (compiler cache $CCACHE_DIR)")"
echo "load before start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) processors"

cd "$SRC"
status=0
run_timed setup "${PIN[@]}" bash scripts/setup.sh || status=$?
[ "$status" -eq 0 ] || { echo "set-up failed ($status), see $LOGS/setup.log"; exit 1; }

t0="$(now)"
PATH="$WORK/shim:$PATH" run_timed test_command "${PIN[@]}" bash scripts/test.sh || status=$?
read -r tc_wall tc_user tc_sys < "$LOGS/test_command.time"
if [ -f "$LOGS/ctest.time" ]; then
  read -r ct_wall ct_user ct_sys < "$LOGS/ctest.time"
  build_wall="$(awk -v a="$t0" -v b="$(cat "$LOGS/ctest.start")" 'BEGIN{print b-a}')"
else
  ct_wall=0; ct_user=0; ct_sys=0; build_wall="$tc_wall"
fi
b_user="$(awk -v a="$tc_user" -v b="$ct_user" 'BEGIN{print a-b}')"
b_sys="$(awk -v a="$tc_sys" -v b="$ct_sys" 'BEGIN{print a-b}')"
passed="$(grep -E 'tests passed' "$LOGS/test_command.log" | tail -n1 || true)"

read -r s_wall s_user s_sys < "$LOGS/setup.time"
if [ "$EDIT_ONLY" = 1 ]; then
  [ "$status" -eq 0 ] || { echo "build failed, see $LOGS/test_command.log"; exit 1; }
else
echo
echo "== cold test command (scripts/test.sh, exit $status)"
echo "set-up      $(fmt "$s_wall" "$s_user" "$s_sys")"
echo "build       $(fmt "$build_wall" "$b_user" "$b_sys")"
echo "tests       $(fmt "$ct_wall" "$ct_user" "$ct_sys")  ${passed:-no test summary}"
echo "build+tests $(fmt "$tc_wall" "$tc_user" "$tc_sys")"
tot_wall="$(awk -v a="$s_wall" -v b="$tc_wall" 'BEGIN{print a+b}')"
tot_user="$(awk -v a="$s_user" -v b="$tc_user" 'BEGIN{print a+b}')"
tot_sys="$(awk -v a="$s_sys" -v b="$tc_sys" 'BEGIN{print a+b}')"
echo "whole       $(fmt "$tot_wall" "$tot_user" "$tot_sys")"

NINJA_LOG="$SRC/build/.ninja_log"
if [ -f "$NINJA_LOG" ]; then
  cp "$NINJA_LOG" "$LOGS/ninja_log.cold"
  python3 - "$NINJA_LOG" <<'EOF'
import sys
steps = {}
for line in open(sys.argv[1]):
    if line.startswith('#'):
        continue
    start, end, _mtime, out, _hash = line.rstrip('\n').split('\t')
    steps[out] = (int(end) - int(start)) / 1000.0  # the last run of each output
units = sorted(((t, o) for o, t in steps.items() if o.endswith('.o')), reverse=True)
# A test program's link also writes its test list: one step, two outputs.
links = sorted(((t, o) for o, t in steps.items()
                if not o.endswith(('.o', '_tests.cmake', 'verify_globs'))), reverse=True)
print(f"\n{len(steps)} build steps, {sum(steps.values()):.0f} s of step time "
      f"({len(units)} units {sum(t for t, _ in units):.0f} s, other steps {sum(steps.values()) - sum(t for t, _ in units):.0f} s)")
print("slowest units:")
for t, o in units[:10]:
    print(f"  {t:7.1f} s  {o}")
print("slowest links and other steps:")
for t, o in links[:10]:
    print(f"  {t:7.1f} s  {o}")
EOF
fi
[ "$status" -eq 0 ] || { echo "test command failed, see $LOGS/test_command.log"; exit 1; }
fi

# The edit cycle: one engine source changed, the test command's build
# again, then the test program of that source's group.
group="$(basename "$(dirname "$EDIT")")"
# A change to the code itself (a comment alone would be a compiler cache hit).
printf '\nstatic_assert(true, "edited by the build bench at %s");\n' "$(date +%s)" >> "$SRC/$EDIT"
run_timed edit_build "${PIN[@]}" cmake --build build -j "$("${PIN[@]}" nproc)" || { echo "edit build failed, see $LOGS/edit_build.log"; exit 1; }
prog="$(find build/engine -maxdepth 2 -type f -name "${group}_tests" | head -n1)"
if [ -z "$prog" ]; then echo "no test program for group $group"; exit 1; fi
run_timed edit_tests "${PIN[@]}" env ZELTO_SOURCE_DIR="$SRC" "$prog" || { echo "edit tests failed, see $LOGS/edit_tests.log"; exit 1; }
read -r eb_wall eb_user eb_sys < "$LOGS/edit_build.time"
read -r et_wall et_user et_sys < "$LOGS/edit_tests.time"
relinked="$(grep -cE 'Linking' "$LOGS/edit_build.log" || true)"
echo
echo "== edit of $EDIT, then ${group}_tests"
echo "rebuild     $(fmt "$eb_wall" "$eb_user" "$eb_sys")  ($relinked links)"
echo "tests       $(fmt "$et_wall" "$et_user" "$et_sys")  $(grep -E '^\[  PASSED  \]' "$LOGS/edit_tests.log" | tail -n1)"
echo "cycle       $(fmt "$(awk -v a="$eb_wall" -v b="$et_wall" 'BEGIN{print a+b}')" \
  "$(awk -v a="$eb_user" -v b="$et_user" 'BEGIN{print a+b}')" "$(awk -v a="$eb_sys" -v b="$et_sys" 'BEGIN{print a+b}')")"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
