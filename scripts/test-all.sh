#!/usr/bin/env bash
# Builds and tests the given builds (linux, asan, windows): their builds side by side, sharing JOBS
# job tokens (scripts/job-slot.sh), then their suites side by side. With more than one build, each
# line of output starts with the build's name, and a summary of every suite ends the run.
#   test-all.sh BUILD_ROOT JOBS linux asan windows
set -uo pipefail
root=$1 jobs=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The job tokens: a pipe holding one byte per job that may run (scripts/job-slot.sh). This script
# keeps it open, so that it lasts as long as the run.
export TESSARYN_JOB_TOKENS=$work/job-tokens
mkfifo "$TESSARYN_JOB_TOKENS"
exec 8<>"$TESSARYN_JOB_TOKENS"
printf "%${jobs}s" "" | tr ' ' j >&8

title() {
  case $1 in
    linux) echo "Linux tests" ;;
    asan) echo "Linux tests under AddressSanitizer + UBSan (the window tests, label gui, run in the Linux suite only)" ;;
    windows) echo "Windows tests under Wine" ;;
  esac
}

build() {
  cmake --build "$root/$1" -j "$jobs"
}

# The suites whose subjects check ownership, modes or peers (the agent's guard with the observer
# client and the file observer), run
# again as an ordinary user, since CI runs as root. ctest runs in a folder of its own whose test
# file takes in the build's, so that its logs never land in the root-owned build.
ordinary_suites='^(agent_guard_tests|observer_tests)\.'
as_ordinary_user() {
  [ "$(id -u)" = 0 ] || return 0
  echo "== The same suites that check ownership, modes or peers, as an ordinary user"
  # A tree under a folder closed to others (a clone in mktemp -d's folder, or in root's home) cannot
  # be entered by that user: say so and leave these runs out, rather than fail on the folder.
  if ! bash "$here/scripts/as-ordinary-user.sh" test -r "$here/scripts/with-display.sh" -a -x "$root/$1" 2>/dev/null; then
    echo "Left out: a folder above $here is closed to other users; clone the tree where others may enter to run them."
    return 0
  fi
  local dir status=0
  dir=$(mktemp -d /tmp/tessaryn-ordinary-ctest.XXXXXX)
  chmod 777 "$dir"
  echo "subdirs(\"$root/$1\")" >"$dir/CTestTestfile.cmake"
  (cd "$dir" && bash "$here/scripts/as-ordinary-user.sh" bash "$here/scripts/with-display.sh" \
    ctest --output-on-failure -j "$suite_jobs" -R "$ordinary_suites") || status=$?
  rm -rf "$dir"
  return $status
}

suite() {
  echo "== $(title "$1")"
  case $1 in
    linux)
      local status=0
      (cd "$root/linux" && bash "$here/scripts/with-display.sh" ctest --output-on-failure -j "$suite_jobs") || status=$?
      as_ordinary_user linux || status=$?
      return $status ;;
    asan)
      cd "$root/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$suite_jobs" -LE gui ;;
    windows)
      bash "$here/scripts/wine-run.sh" --start || return
      # Wine now and then fails to start a process on a loaded machine (CreateProcess reports an
      # internal error): an entry that fails runs once more, and fails only when it fails again.
      cd "$root/windows" && ctest --output-on-failure -j "$suite_jobs" --repeat until-pass:2 ;;
  esac
}

names=("$@")
# Suites side by side share the processors: each runs half as many entries at once (two cores: one
# each), which finishes as soon as more would and leaves the timing tests less crowded.
suite_jobs=$jobs
[ $# -eq 1 ] || suite_jobs=$(( (jobs + 1) / 2 ))
# The builds or suites under way, each in a process group of its own (by its leader's pid): they are
# stopped with this script, as an interrupt from the terminal reaches only the script's own group.
declare -A running=()
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
}
trap 'stop_running; exit 130' INT TERM HUP
# Runs the step (build or suite) for every build named at once; non-zero if any failed.
side_by_side() {
  local step=$1 name failed=0
  running=()
  failures=()
  if [ ${#names[@]} -eq 1 ]; then
    ( "$step" "${names[0]}" ) 2>&1 | tee "$work/${names[0]}.$step.log"
    [ "${PIPESTATUS[0]}" = 0 ] || failures=("${names[0]}")
    return ${#failures[@]}
  fi
  set -m
  for name in "${names[@]}"; do
    { ( "$step" "$name" ) 2>&1 | tee "$work/$name.$step.log" | sed -u "s/^/[$name] /"; } &
    running[$!]=$name
  done
  set +m
  local ended status
  while [ ${#running[@]} -gt 0 ]; do
    wait -n -p ended "${!running[@]}"
    status=$?
    name=${running[$ended]}
    unset "running[$ended]"
    [ "$status" = 0 ] && continue
    # A build that fails stops the others (their failures are not reported); the suites all run
    # to their end.
    [ "$failed" = 0 ] || [ "$step" = suite ] && failures+=("$name")
    [ "$failed" = 0 ] && [ "$step" = build ] && stop_running
    failed=1
  done
  return $failed
}

if ! side_by_side build; then
  [ ${#names[@]} -eq 1 ] || echo "== The ${failures[0]} build failed (its lines are marked [${failures[0]}] above); the others were stopped."
  exit 1
fi
# The tests must not inherit the pipe.
exec 8>&-
side_by_side suite
status=$?
if [ ${#names[@]} -gt 1 ]; then
  echo "== Summary"
  for name in "${names[@]}"; do
    echo "$(title "$name"):"
    sed -n -e '/tests passed, .* tests failed out of/p' -e '/^The following tests FAILED:/,$p' \
      "$work/$name.suite.log" | grep -v '^Errors while running CTest' | sed 's/^/  /'
  done
fi
exit $status
