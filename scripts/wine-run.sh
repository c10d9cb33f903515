#!/usr/bin/env bash
# Runs one Windows program under Wine, headless, in a scratch prefix made on first use.
#   wine-run.sh --start   prepares the prefix and starts a lingering wineserver whose helper
#                         processes hold no test's output open.
set -euo pipefail
cache="${TESSARYN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaryn}"
export WINEPREFIX="${TESSARYN_WINEPREFIX:-$cache/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

start_server() {
  mkdir -p "$WINEPREFIX"
  wineserver -p 120 </dev/null >/dev/null 2>&1 || true
  if [ -f "$WINEPREFIX/system.reg" ]; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  else
    wineboot -i </dev/null >/dev/null 2>&1 || true
  fi
  # Wine's null display driver: windows can be created (and shown, hidden, focused) with no
  # display, so the window shell's tests run headless.
  if ! grep -qs '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
    # Processes started before the setting (the desktop among them) keep the old driver.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p 120 </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
}

if [ "${1:-}" = "--start" ]; then
  start_server
  exit 0
fi
[ -f "$WINEPREFIX/system.reg" ] || start_server
# Wine's helper processes (a console host started for a console child) can outlive the
# program and would hold a caller's pipe open: give wine a file, then pass its content on.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The program is stopped before ctest's own limit (300 s) would kill this script, so that what it
# printed (which test hung) is still passed on.
limit="${TESSARYN_WINE_LIMIT:-285}"
run() {
  rc=0
  started=$SECONDS
  timeout --kill-after=5 "$limit" wine "$@" </dev/null >"$out" 2>&1 || rc=$?
  cat "$out"
}
run "$@"
if [ "$rc" != 0 ] && [ ! -s "$out" ] && [ $((SECONDS - started)) -lt 5 ]; then
  # Wine itself failed to start the program (every test program prints a line first), which it
  # does now and then on a loaded machine: once more, with Wine's own error messages shown.
  echo "wine-run.sh: wine exited with status $rc at once and the program printed nothing; starting it again"
  WINEDEBUG=err+all,fixme-all run "$@"
fi
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
  echo "wine-run.sh: the program was stopped after ${limit} s"
elif [ "$rc" != 0 ] && [ ! -s "$out" ]; then
  # A program that never reached its first line: say so, or the failure shows no output at all.
  echo "wine-run.sh: wine exited with status $rc and the program printed nothing"
fi
exit "$rc"
