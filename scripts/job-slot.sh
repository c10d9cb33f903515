#!/usr/bin/env bash
# Runs a compile or link step once it holds one of the job tokens in the pipe TESSARYN_JOB_TOKENS,
# so that builds running side by side share the processors instead of each starting as many jobs as
# there are; the token goes back when the step ends. Without the setting it runs the step at once.
if [ -z "${TESSARYN_JOB_TOKENS:-}" ] || ! exec 9<>"$TESSARYN_JOB_TOKENS"; then
  exec "$@"
fi
# A blocking read wakes as soon as another step gives its token back.
IFS= read -r -n 1 -u 9 token || exec "$@"
# An interrupted build (ninja stops its steps with SIGINT) still gets the token back.
trap 'printf %s "$token" >&9; exit 130' INT TERM HUP
"$@"
status=$?
printf %s "$token" >&9
exit $status
