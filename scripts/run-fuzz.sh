#!/usr/bin/env bash
# Runs the libFuzzer programs of a fuzz build folder, each for FUZZ_SECONDS (default 60):
#   run-fuzz.sh BUILD_DIR [NAME...]        (NAME as in fuzz/<NAME>_fuzz.cpp; default: all)
# Each starts from its corpus in fuzz/<NAME>/; what it learns goes to BUILD_DIR/corpus/<NAME>, and
# an input that breaks it to BUILD_DIR/findings/<NAME>/ (keep it in fuzz/<NAME>/regressions/ once
# mended). Exits 1 when any target found something.
set -uo pipefail

build="$1"; shift
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    n="$(basename "$src" .cpp)"; names+=("${n%_fuzz}")
  done
fi

failed=()
for name in "${names[@]}"; do
  program="$build/bin/${name}_fuzz"
  if [ ! -x "$program" ]; then
    echo "== $name: no program $program" >&2
    failed+=("$name")
    continue
  fi
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  extra=()
  [ -f "$root/fuzz/$name.dict" ] && extra+=("-dict=$root/fuzz/$name.dict")
  echo "== $name: ${seconds} s"
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/" "${extra[@]}" "$work" "$root/fuzz/$name" >"$build/findings/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/findings/$name.log" | tail -1
  else
    echo "== $name FOUND a failure; see $build/findings/$name.log and $findings/" >&2
    grep -E 'ERROR|property does not hold|SUMMARY|Test unit written' "$build/findings/$name.log" | head -8 >&2
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "Fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
echo "No findings in ${#names[@]} target(s)."
