#!/usr/bin/env bash
# Starts the Linux agent; under a virtual display when there is none.
set -euo pipefail
agent="$1"; shift || true
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Tessaryn under Xvfb (a virtual display)."
  exec xvfb-run -a "$agent" "$@"
fi
exec "$agent" "$@"
