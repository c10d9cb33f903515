#!/usr/bin/env bash
# Runs one Windows program under Wine, headless, in a scratch prefix made on first use.
set -euo pipefail
cache="${TESSARYN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaryn}"
export WINEPREFIX="${TESSARYN_WINEPREFIX:-$cache/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
exec wine "$@"
