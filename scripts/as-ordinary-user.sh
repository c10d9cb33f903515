#!/usr/bin/env bash
# Runs a command as an ordinary user, so that tests whose subject checks ownership, modes or peers
# also see what the people who run the agent see (CI runs as root). As root: the command runs as
# the system user tessaryn-test (made here when missing, no login, no home), with a fresh home of
# its own under /tmp and no supplementary groups. As anyone else it simply runs.
#   as-ordinary-user.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  exec "$@"
fi
user=tessaryn-test
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" 2>/dev/null ||
    id -u "$user" >/dev/null  # another run made it meanwhile
fi
home=$(mktemp -d /tmp/tessaryn-ordinary-user.XXXXXX)
chown "$user:" "$home"
trap 'rm -rf "$home"' EXIT
# The environment of a login of that user, plus what the suites read (display, Wine, sanitizers).
status=0
setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env \
  env HOME="$home" XDG_RUNTIME_DIR="$home" TMPDIR=/tmp ${DISPLAY:+DISPLAY="$DISPLAY"} \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  "$@" || status=$?
exit $status
