#!/usr/bin/env bash
# Starts the Linux agent for development (make run):
#   run-agent.sh AGENT PROFILE [ARGUMENT...]
# It runs in a profile of its own: HOME and the XDG folders are under PROFILE, so launch at login,
# the tessaryn: handler, the credentials and the log it writes stay out of the developer's own
# session (make clean removes them with the build). Without a display it runs under Xvfb.
set -euo pipefail
agent="$1"; profile="$2"; shift 2

mkdir -p "$profile"/{home,config,data,state,cache,runtime}
chmod 700 "$profile/runtime"
profile="$(cd "$profile" && pwd)"

# What the session's display and bus are found through must survive the new HOME and runtime
# folder: the X authority file under the old HOME, the Wayland socket and the bus in the old
# runtime folder.
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
fi
export HOME="$profile/home" XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" \
  XDG_STATE_HOME="$profile/state" XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/runtime"

echo "Tessaryn runs in a profile of its own: HOME and the XDG folders are under $profile"
echo "  (your own autostart entries, URL handlers and credentials are not touched; make clean removes it)."
echo "  Its log: $XDG_DATA_HOME/Tessaryn/logs/tessaryn-desktop.log (errors only unless TESSARYN_LOG=info)."

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$agent" "$@"
fi

# Xvfb picks a free display number and writes it to the descriptor -displayfd names.
number_file="$profile/runtime/xvfb-display"
rm -f "$number_file"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number_file" 2>"$profile/runtime/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$number_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start; see $profile/runtime/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$number_file" ] || { echo "Xvfb gave no display number; see $profile/runtime/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
echo "No display found: Tessaryn runs under Xvfb, a virtual display, as $DISPLAY."
echo "  A screenshot: DISPLAY=$DISPLAY import -window root tessaryn.png"
echo "  Stop it: Ctrl-C here, or kill $$ (the virtual display ends with it)."
# In the background, so that a signal to this script reaches the agent through the trap.
set +e
"$agent" "$@" &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null' INT TERM
status=0
while kill -0 "$agent_pid" 2>/dev/null; do
  wait "$agent_pid"
  status=$?
done
exit "$status"
