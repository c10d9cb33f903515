#!/usr/bin/env bash
# Idle cost and cold start of the agent's window against the floor program (a bare GTK 3 window
# with one WebKitGTK web view and a one-line page), both under a private Xvfb display.
#
#   bash bench/shell_idle.sh <build folder> [--floor-only]
#
# A page counts as painted when window-paint-watch sees it on the display (the program's window
# holds more than 16 colours), and its real view as shown at the first frame identical to the
# settled view (the picture once it has not changed for BENCH_SETTLED_MS): a spinner or a view
# before its data does not count. One signal for both programs that needs nothing from either.
# Idle: the agent and the floor run side by side in one run, each with a private, empty HOME and
# XDG folders (no enrolment). Once both pages are on the display and a settling time has passed,
# PSS and private memory (/proc/<pid>/smaps_rollup) are sampled for each UI process and each of
# its WebKit child processes, and CPU time (utime+stime of /proc/<pid>/stat) is taken over the
# window.
# Cold start: each program alone, started afresh several times, the two taking turns; the time
# from its start until its settled view is on the display; the median.
#
# Settings (environment): BENCH_IDLE_SECONDS (60), BENCH_SETTLE_SECONDS (10),
# BENCH_SAMPLE_SECONDS (2), BENCH_START_RUNS (5), BENCH_START_TIMEOUT (60), BENCH_SETTLED_MS (2000),
# BENCH_SKIP_IDLE (set to 1: cold start only).
# Exits non-zero when a program does not start or never loads its page; the figures themselves
# are reported, never judged by the exit status.
set -euo pipefail

usage() { echo "usage: $0 <build folder> [--floor-only]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
floor_only=false
[ "${2:-}" = --floor-only ] && floor_only=true

idle_seconds=${BENCH_IDLE_SECONDS:-60}
settle_seconds=${BENCH_SETTLE_SECONDS:-10}
sample_seconds=${BENCH_SAMPLE_SECONDS:-2}
start_runs=${BENCH_START_RUNS:-5}
start_timeout=${BENCH_START_TIMEOUT:-60}
settled_ms=${BENCH_SETTLED_MS:-2000}
skip_idle=${BENCH_SKIP_IDLE:-0}

floor_bin=$build/bin/webview-floor
agent_bin=$build/bin/tessaryn-desktop
watch_bin=$build/bin/window-paint-watch
floor_title='webview floor'
# The main window's title, as the agent's configuration declares it.
agent_title='Tessaryn AI Security'

die() { echo "shell_idle: $*" >&2; exit 1; }

for tool in Xvfb dbus-daemon setsid awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -x "$floor_bin" ] || die "$floor_bin is missing: build the target webview-floor"
[ -x "$watch_bin" ] || die "$watch_bin is missing: build the target window-paint-watch"
$floor_only || [ -x "$agent_bin" ] || die "$agent_bin is missing: build the target tessaryn-desktop"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-shell-bench.XXXXXX")
started_groups=()
watchers=()
xvfb_pid=
dbus_pid=

cleanup() {
  local g
  for g in "${started_groups[@]}"; do stop_group "$g"; done
  for g in "${watchers[@]}"; do kill "$g" 2>/dev/null || true; done
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }

# Every program starts as the leader of a process group of its own, so ending it also ends
# its web processes.
stop_group() {
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

forget_group() {
  local pid=$1 kept=() g
  for g in "${started_groups[@]}"; do [ "$g" = "$pid" ] || kept+=("$g"); done
  started_groups=("${kept[@]}")
}

# A private display and session bus: nothing of the user's desktop leaks into the figures.
start_display() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  local i
  for i in $(seq 1 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb did not start: $(tail -n 3 "$work/xvfb.log")"
    sleep 0.1
  done
  [ -s "$work/display" ] || die "Xvfb did not report its display"
  export DISPLAY=":$(head -n 1 "$work/display")"

  exec 4>"$work/bus"
  dbus-daemon --session --nofork --print-address=4 >"$work/dbus.log" 2>&1 &
  dbus_pid=$!
  exec 4>&-
  for i in $(seq 1 100); do
    [ -s "$work/bus" ] && break
    kill -0 "$dbus_pid" 2>/dev/null || die "the session bus did not start"
    sleep 0.1
  done
  [ -s "$work/bus" ] || die "the session bus did not report its address"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  # GTK's accessibility bridge is the same for both programs; it is left out.
  export NO_AT_BRIDGE=1
}

# Starts program $2 (floor or agent) with private folders under $1, and the watcher that sees its
# page appear; sets launched_pid.
launched_pid=
launch() {
  local root=$1 which=$2
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/state" "$root/runtime"
  chmod 700 "$root/runtime"
  local bin=$floor_bin title=$floor_title
  if [ "$which" = agent ]; then bin=$agent_bin; title=$agent_title; fi
  now_ms >"$root/start"
  HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
    XDG_CACHE_HOME=$root/cache XDG_STATE_HOME=$root/state XDG_RUNTIME_DIR=$root/runtime \
    setsid "$bin" >"$root/stdout" 2>"$root/stderr" </dev/null &
  launched_pid=$!
  started_groups+=("$launched_pid")
  "$watch_bin" "$title" "$launched_pid" $(( start_timeout * 1000 )) "$settled_ms" >"$root/watch" 2>&1 </dev/null &
  watchers+=($!)
}

# Milliseconds from the start of the program under $1 to the event $2 ("mapped", "painted" or
# "settled" from the watcher, "loaded" from the floor's own line); empty when it has not happened.
since_start() {
  local root=$1 event=$2 file=$1/watch at
  [ "$event" = loaded ] && file=$root/stdout
  at=$(awk -v e="$event" '$1 == e {print $2; exit}' "$file" 2>/dev/null)
  [ -n "$at" ] && echo $(( at - $(cat "$root/start") ))
}

# Waits until the settled view of program $2 (pid $3) is on the display.
wait_painted() {
  local root=$1 which=$2 pid=$3 deadline
  deadline=$(( $(now_ms) + start_timeout * 1000 + settled_ms + 2000 ))
  until grep -q '^settled ' "$root/watch" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "shell_idle: the $which ended before its page appeared; its error output:" >&2
      tail -n 20 "$root/stderr" >&2 || true
      return 1
    fi
    if [ "$(now_ms)" -gt "$deadline" ]; then
      echo "shell_idle: the $which's page did not appear within ${start_timeout} s" \
        "(watcher: $(tr '\n' ' ' <"$root/watch"))" >&2
      tail -n 20 "$root/stderr" >&2 || true
      return 1
    fi
    sleep 0.05
  done
}

# Descendants of pid $1 (not itself), from the parent links in /proc.
descendants() {
  # cat goes on past processes that end while it reads; awk would stop there.
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    {
      line = $0; sub(/.*\) /, "", line); split(line, f, " ")
      parent[$1] = f[2]
    }
    END {
      found[root] = 1; grew = 1
      while (grew) {
        grew = 0
        for (p in parent) if (!(p in found) && (parent[p] in found)) { found[p] = 1; grew = 1 }
      }
      for (p in found) if (p != root) print p
    }' || true
}

# The processes to report for UI process $2 of side $1: "<label> <pid>" lines.
members() {
  local side=$1 pid=$2 child name
  echo "$side:UI $pid"
  for child in $(descendants "$pid"); do
    name=$(cat "/proc/$child/comm" 2>/dev/null) || continue
    case $name in
      WebKitWebProces*) echo "$side:WebKitWebProcess $child" ;;
      WebKitNetworkPr*) echo "$side:WebKitNetworkProcess $child" ;;
      WebKitGPUProces*) echo "$side:WebKitGPUProcess $child" ;;
      *) echo "$side:$name $child" ;;
    esac
  done
}

# "<PSS kB> <private kB>" of pid $1; private pages are its own whatever else runs beside it.
memory_kb() {
  awk '/^Pss:/ {pss = $2} /^Private_(Clean|Dirty):/ {own += $2}
       END {if (pss != "") print pss, own}' "/proc/$1/smaps_rollup" 2>/dev/null || true
}

cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  awk '{print $12 + $13}' <<<"$stat"
}

# CPU ticks of each thread of pid $1: "<tid>\t<name>\t<ticks>" lines.
thread_ticks() {
  cat /proc/"$1"/task/*/stat 2>/dev/null | awk '{
    name = $0; sub(/^[^(]*\(/, "", name); sub(/\)[^)]*$/, "", name)
    rest = $0; sub(/.*\) /, "", rest); split(rest, f, " ")
    printf "%s\t%s\t%d\n", $1, name, f[12] + f[13]
  }' || true
}

# PSS of pid $1 by mapping (a library by its file name, "[heap]", "[anon]", ...):
# "<name>\t<kB>" lines.
mapping_pss() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6); sub(/.*\//, "", name); next }
    /^Pss:/ { kb[name] += $2 }
    END { for (n in kb) printf "%s\t%d\n", n, kb[n] }' "/proc/$1/smaps" 2>/dev/null || true
}

# ---------------------------------------------------------------------------------------------

start_display
echo "Display $DISPLAY; idle window ${idle_seconds} s after ${settle_seconds} s of settling;" \
  "cold start: median of ${start_runs} runs; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)."

sides=(floor)
$floor_only || sides+=(agent)

# --- Idle, side by side.
# (Left out with BENCH_SKIP_IDLE=1, when only the cold start is wanted.)
if [ "$skip_idle" != 1 ]; then
declare -A ui_pid
for side in "${sides[@]}"; do
  launch "$work/idle-$side" "$side"
  ui_pid[$side]=$launched_pid
  wait_painted "$work/idle-$side" "$side" "$launched_pid" || exit 1
  echo "The $side's page is on the display $(since_start "$work/idle-$side" painted) ms after its start."
done
sleep "$settle_seconds"

tck=$(getconf CLK_TCK)
declare -A pid_of cpu0 pss_sum pss_max pss_n own_sum
for side in "${sides[@]}"; do
  while read -r label pid; do
    pid_of[$label]=$pid
    cpu0[$label]=$(cpu_ticks "$pid")
  done < <(members "$side" "${ui_pid[$side]}")
done
for label in "${!pid_of[@]}"; do thread_ticks "${pid_of[$label]}" >"$work/threads0-${label/:/-}"; done
t0=$(date +%s%N)
end=$(( $(now_ms) + idle_seconds * 1000 ))
while :; do
  for label in "${!pid_of[@]}"; do
    read -r kb own <<<"$(memory_kb "${pid_of[$label]}")"
    [ -n "$kb" ] || continue
    own_sum[$label]=$(( ${own_sum[$label]:-0} + own ))
    pss_sum[$label]=$(( ${pss_sum[$label]:-0} + kb ))
    pss_n[$label]=$(( ${pss_n[$label]:-0} + 1 ))
    [ "$kb" -gt "${pss_max[$label]:-0}" ] && pss_max[$label]=$kb
  done
  [ "$(now_ms)" -ge "$end" ] && break
  sleep "$sample_seconds"
done
t1=$(date +%s%N)
for label in "${!pid_of[@]}"; do thread_ticks "${pid_of[$label]}" >"$work/threads1-${label/:/-}"; done
for side in "${sides[@]}"; do
  kill -0 "${ui_pid[$side]}" 2>/dev/null || die "the $side ended during the idle window"
  mapping_pss "${ui_pid[$side]}" >"$work/maps-$side"
done

echo
echo "Idle over $(awk -v d=$((t1 - t0)) 'BEGIN {printf "%.1f", d / 1e9}') s" \
  "(PSS and private memory in MB of 10^6 bytes, means of samples every ${sample_seconds} s; CPU as % of one core):"
printf '%-28s %8s %10s %10s %10s %8s %8s\n' process pid 'PSS mean' 'PSS max' private 'CPU s' 'CPU %'
declare -A ui_pss ui_cpu ui_own
for side in "${sides[@]}"; do
  for label in "$side:UI" $(printf '%s\n' "${!pid_of[@]}" | grep "^$side:" | grep -v ":UI$" | sort); do
    pid=${pid_of[$label]}
    c1=$(cpu_ticks "$pid")
    n=${pss_n[$label]:-0}
    row=$(awk -v s="${pss_sum[$label]:-0}" -v n="$n" -v m="${pss_max[$label]:-0}" -v o="${own_sum[$label]:-0}" \
              -v c0="${cpu0[$label]:-0}" -v c1="${c1:-0}" -v tck="$tck" -v d=$((t1 - t0)) '
      BEGIN {
        mean = n ? s / n * 1024 / 1e6 : 0; max = m * 1024 / 1e6; own = n ? o / n * 1024 / 1e6 : 0
        cpu = (c1 - c0) / tck; pct = cpu / (d / 1e9) * 100
        printf "%10.1f %10.1f %10.1f %8.2f %8.3f", mean, max, own, cpu, pct
      }')
    printf '%-28s %8s %s\n' "$label" "$pid" "$row"
    if [ "${label#*:}" = UI ]; then
      ui_pss[$side]=$(awk '{print $1}' <<<"$row")
      ui_own[$side]=$(awk '{print $3}' <<<"$row")
      ui_cpu[$side]=$(awk '{print $5}' <<<"$row")
    fi
  done
done

if ! $floor_only; then
  echo
  awk -v a="${ui_pss[agent]}" -v f="${ui_pss[floor]}" -v c="${ui_cpu[agent]}" \
      -v ao="${ui_own[agent]}" -v fo="${ui_own[floor]}" 'BEGIN {
    d = a - f
    printf "Agent UI process above the floor: %+.1f MB PSS (goal: at most 15 MB): %s;", d, (d <= 15 ? "met" : "missed")
    printf " %+.1f MB private\n", ao - fo
    printf "Agent UI process CPU: %.3f%% of one core (goal: under 0.5%%): %s\n", c, (c < 0.5 ? "met" : "missed")
  }'
fi

# Where the UI processes spend: busy threads over the window, and PSS by mapping.
echo
echo "Threads with CPU time in the window, by name (seconds):"
for label in $(printf '%s\n' "${!pid_of[@]}" | sort); do
  awk -F'\t' -v label="$label" -v tck="$tck" '
    FNR == NR { before[$1] = $3; next }
    { d = $3 - ($1 in before ? before[$1] : 0); if (d > 0) by[$2] += d }
    END {
      line = ""
      for (n in by) line = line sprintf("  %s %.2f", n, by[n] / tck)
      printf "  %-28s%s\n", label, (line == "" ? "  (none)" : line)
    }' "$work/threads0-${label/:/-}" "$work/threads1-${label/:/-}"
done
echo
if $floor_only; then
  echo "Floor UI process PSS by mapping, largest ten (MB):"
  sort -t$'\t' -k2,2nr "$work/maps-floor" | awk "NR <= 10" |
    awk -F'\t' '{printf "  %-40s %8.1f\n", $1, $2 * 1024 / 1e6}'
else
  echo "UI process PSS by mapping at the end of the window, largest differences (MB):"
  printf '  %-40s %8s %8s %8s\n' mapping floor agent 'agent-floor'
  awk -F'\t' '
    FNR == NR { f[$1] = $2; names[$1] = 1; next }
    { a[$1] = $2; names[$1] = 1 }
    END {
      for (n in names) {
        d = a[n] - f[n]
        printf "%s\t%d\t%d\t%d\t%d\n", n, f[n], a[n], d, (d < 0 ? -d : d)
      }
    }' "$work/maps-floor" "$work/maps-agent" | sort -t$'\t' -k5,5nr | awk "NR <= 12" |
    awk -F'\t' '{printf "  %-40s %8.1f %8.1f %+8.1f\n", $1, $2 * 1024 / 1e6, $3 * 1024 / 1e6, $4 * 1024 / 1e6}'
fi

for side in "${sides[@]}"; do
  stop_group "${ui_pid[$side]}"
  forget_group "${ui_pid[$side]}"
done

fi

# --- Cold start, one program at a time, a fresh profile each run.
median() {
  sort -n | awk '
    { t[NR] = $1; runs = runs (NR > 1 ? ", " : "") $1 }
    END {
      if (NR == 0) { print "-"; exit }
      m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      printf "%d ms (runs, sorted: %s)\n", m, runs
    }'
}

echo
echo "Cold start, process start to its page on the display (first frame of the window with more"
echo "than 16 colours) and to its real view (first frame identical to the view settled for"
echo "${settled_ms} ms), each program alone with a fresh profile, the two taking turns:"
# The two programs take turns, so a change in the machine's load falls on both alike.
for run in $(seq 1 "$start_runs"); do
  for side in "${sides[@]}"; do
    root=$work/start-$side-$run
    launch "$root" "$side"
    wait_painted "$root" "$side" "$launched_pid" || exit 1
    # The web processes end with the window; the next run starts with none left over.
    stop_group "$launched_pid"
    forget_group "$launched_pid"
  done
done
for side in "${sides[@]}"; do
  for event in mapped loaded painted settled; do
    [ "$event" = loaded ] && [ "$side" != floor ] && continue
    case $event in
      mapped) what="window mapped" ;;
      loaded) what="load finished (its own line)" ;;
      painted) what="page on the display" ;;
      settled) what="real view on the display" ;;
    esac
    printf '  %-6s %-30s %s\n' "$side" "$what" "$(
      for run in $(seq 1 "$start_runs"); do since_start "$work/start-$side-$run" "$event"; done | median)"
  done
done
if ! $floor_only; then
  median_of() {
    for run in $(seq 1 "$start_runs"); do since_start "$work/start-$1-$run" settled; done | median | awk '{print $1}'
  }
  awk -v a="$(median_of agent)" -v f="$(median_of floor)" 'BEGIN {
    if (f > 0) printf "Agent real view against the floor: %.2fx (goal: at most 1.2x): %s\n", a / f, (a <= 1.2 * f ? "met" : "missed")
  }'
fi
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
