#!/usr/bin/env bash
# Replays generated sequences through a session on two processors, half of one and a third of
# one, and prints one evaluation line per run (scripts/rest_under_load_eval.py).
#
# usage: scripts/rest_under_load.sh [OUT_DIR]
# env:   BUILD (default build), SEEDS (default "1 2 3"), LOADS (default "two third half"),
#        MOTIONS (default "still_start vibration"), EXTRA (default "built_in handheld fast_turn",
#        run on "two" and "third" only), CORES (default "6 7": the pinned one is the last).
# "third": pinned to one core with two busy loops beside it; "half": one busy loop;
# "two": two cores, nothing beside. Other work on the machine adds to that: note `uptime`.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-rest_under_load}"
build="${BUILD:-$here/build}"
seeds="${SEEDS:-1 2 3}"
loads="${LOADS:-two third half}"
motions="${MOTIONS:-still_start vibration}"
extra="${EXTRA-built_in handheld fast_turn}"
read -r -a cores <<<"${CORES:-6 7}"
one="${cores[${#cores[@]}-1]}"
two="$(IFS=,; echo "${cores[*]}")"
mkdir -p "$out/seq" "$out/run"

generate() {  # motion seed
  local dir="$out/seq/$1_s$2"
  [[ -f "$dir/imu.csv" ]] && return 0
  if [[ "$1" == built_in ]]; then
    "$build/replay/synthetic/synthetic_sequence" --preset built_in --output "$dir" --overwrite --threads 3 >/dev/null
  else
    "$build/replay/synthetic/synthetic_sequence" --motion "$1" --seed "$2" --width 752 \
      --height 480 --camera_rate 20 --output "$dir" --overwrite --threads 3 >/dev/null
  fi
}

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT

replay() {  # motion seed load
  local seq="$out/seq/$1_s$2" dir="$out/run/$1_s$2_$3" n=0 cpus="$one" status=0
  case "$3" in
    two) cpus="$two" ;;
    half) n=1 ;;
    third) n=2 ;;
  esac
  for ((i = 0; i < n; ++i)); do
    taskset -c "$one" sh -c 'while :; do :; done' &
    busy+=($!)
  done
  mkdir -p "$dir"
  taskset -c "$cpus" "$build/replay/session_replay/session_replay" "$seq" --output "$dir" \
    >"$dir/stdout.txt" 2>"$dir/stderr.txt" || status=$?
  stop_busy
  if [[ $status -ne 0 ]]; then
    echo "$1 seed=$2 load=$3 exit=$status $(tail -n 1 "$dir/stderr.txt")"
  else
    echo "$1 seed=$2 load=$3 $(python3 "$here/scripts/rest_under_load_eval.py" "$seq" "$dir")"
  fi
}

echo "uptime: $(uptime)"
for m in $motions; do
  for s in $seeds; do
    generate "$m" "$s"
    for l in $loads; do replay "$m" "$s" "$l"; done
  done
done
for m in $extra; do
  for s in $seeds; do
    [[ "$m" == built_in && "$s" != "$(echo "$seeds" | awk '{print $1}')" ]] && continue
    generate "$m" "$s"
    for l in two third; do replay "$m" "$s" "$l"; done
  done
done
echo "uptime: $(uptime)"
