#!/usr/bin/env bash
# Runs a command with a display: the session's own, else a virtual one (Xvfb), and says so.
# The window shell's tests open real windows.
set -euo pipefail
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running under Xvfb (a virtual display)."
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
fi
exec "$@"
