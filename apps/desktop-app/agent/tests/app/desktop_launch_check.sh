#!/usr/bin/env bash
# Starts the real agent on a virtual display of its own with a private home, waits until its
# main window shows the rendered page (a screenshot with many colours, not a blank window),
# then launches it a second time: the second process must hand over to the first and end,
# and the first must keep running with its window.
# Usage: desktop_launch_check.sh <tessaryn-desktop> <scratch folder>
set -u
exe="$1"
out="$2"
if [ -z "${TESSARYN_LAUNCH_CHECK_DISPLAY:-}" ]; then
  export TESSARYN_LAUNCH_CHECK_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

rm -rf "$out"
mkdir -p "$out/home" "$out/run"
chmod 700 "$out/run"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" XDG_DATA_HOME="$out/home/.local/share"
export XDG_CACHE_HOME="$out/home/.cache" XDG_RUNTIME_DIR="$out/run"
# The tray's image folder of the killed program goes with the scratch folder.
export TMPDIR="$out/run"

"$exe" > "$out/first.log" 2>&1 &
first=$!
cleanup() { kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; }
trap cleanup EXIT

# A hang guard, not a timing check: the page normally shows within a few seconds.
rendered=0
for _ in $(seq 1 240); do
  sleep 0.25
  if ! kill -0 "$first" 2>/dev/null; then
    echo "The agent ended before its window showed:"; cat "$out/first.log"; exit 1
  fi
  import -window root "$out/screen.png" 2>/dev/null || continue
  colours=$(convert "$out/screen.png" -format %k info: 2>/dev/null || echo 0)
  if [ "$colours" -ge 64 ]; then rendered=1; break; fi
done
if [ "$rendered" != 1 ]; then
  echo "The main window never showed a rendered page (distinct colours: ${colours:-none})."; cat "$out/first.log"; exit 1
fi
echo "rendered: $colours distinct colours"

timeout 60 "$exe" > "$out/second.log" 2>&1
second=$?
if [ "$second" != 0 ]; then
  echo "The second launch ended with $second:"; cat "$out/second.log"; exit 1
fi
if ! kill -0 "$first" 2>/dev/null; then
  echo "The first instance ended after the second launch:"; cat "$out/first.log"; exit 1
fi
import -window root "$out/after-second.png"
colours=$(convert "$out/after-second.png" -format %k info:)
if [ "$colours" -lt 64 ]; then
  echo "The first instance's window is gone after the second launch."; exit 1
fi
echo "second launch handed over"

# A link of the agent's scheme, as the browser starts it, goes to the first instance too.
timeout 60 "$exe" "tessaryn://device-authorization?state=check" > "$out/third.log" 2>&1
third=$?
if [ "$third" != 0 ] || ! kill -0 "$first" 2>/dev/null; then
  echo "The launch with a link ended with $third, or the first instance ended:"; cat "$out/third.log" "$out/first.log"
  exit 1
fi
echo "link launch handed over"
exit 0
