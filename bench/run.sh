#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints its figures.
set -euo pipefail
dir="$1"
shopt -s nullglob
for b in "$dir"/bin/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
# The shell's idle cost and cold start against the floor program, under a private Xvfb display.
echo "== shell idle cost and cold start"
bash "$(dirname "$0")/shell_idle.sh" "$dir"
# The proxy mode's start under Wine, when the Windows build beside this one holds its programs.
windows="${TESSARYN_WINDOWS_BUILD:-$(dirname "$dir")/windows}"
if [ -f "$windows/bin/tessaryn-mcp-proxy-host.exe" ] && [ -f "$windows/bin/tessaryn-fake-mcp-runtime.exe" ]; then
  echo "== MCP proxy start under Wine"
  python3 "$(dirname "$0")/mcp_proxy_wine.py" "$windows"
fi
