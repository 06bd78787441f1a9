#!/usr/bin/env bash
# What the agent costs the host it measures: runs build/orbel-collector with
# every built-in group at 60 s intervals against a local ZooKeeper and Kafka
# peer (started as scripts/demo.sh does), samples its CPU time per thread and
# its memory once a minute, counts the messages it sent, and compares its CPU
# with a floor: bench/orbel_floor_reader's bare reads of the same files.
#
#   bench/agent-cost.sh [--short] [MINUTES]     (default 3 minutes)
#
# --short adds a second run of the same length with every group and the
# heartbeat at 10 s (NO_INTERVAL_VALIDATION=1). BUILD_DIR picks the build
# (default build/). The work directory with the raw samples is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

usage() {
  echo "usage: bench/agent-cost.sh [--short] [MINUTES]" >&2
  exit 2
}
short=0
minutes=3
for argument in "$@"; do
  case "$argument" in
    --short) short=1 ;;
    '' | *[!0-9]*) usage ;;
    *) minutes=$argument ;;
  esac
done
[ "$minutes" -ge 1 ] 2>/dev/null || usage

build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir="$repo/$build_dir" ;;
esac
tools="$build_dir/tools"
floor_reader="$build_dir/bench/orbel_floor_reader"
guid=6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b
hz=$(getconf CLK_TCK)

say() { printf '%s\n' "$*"; }

# Overrides in the environment would point the agent elsewhere than the tree
# seeded here.
for variable in $(compgen -e); do
  case "$variable" in
    ZEM_*) unset "$variable" ;;
  esac
done

# Processes this script started; cleanup stops exactly these.
collector_pid=""
kafka_pid=""
zookeeper_pid=""
java_pid=""

is_running() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  # A child that exited stays visible to kill -0 until it is waited for.
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Sends TERM, waits up to $2 seconds, then KILL; reaps the child.
stop_pid() {
  local pid=$1 limit=${2:-10} waited=0
  [ -n "$pid" ] || return 0
  if is_running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    while is_running "$pid" && [ "$waited" -lt $((limit * 10)) ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if is_running "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

cleaned=0
# shellcheck disable=SC2317  # runs from the EXIT trap
cleanup() {
  [ "$cleaned" -eq 1 ] && return 0
  cleaned=1
  trap '' INT TERM HUP
  stop_pid "$collector_pid" 15
  stop_pid "$kafka_pid" 10
  # The launcher stops its java server itself; the java PID is the fallback
  # for a launcher that could not.
  stop_pid "$zookeeper_pid" 30
  if [ -n "$java_pid" ] && is_running "$java_pid" &&
    [ "$(cat "/proc/$java_pid/comm" 2>/dev/null)" = java ]; then
    kill -TERM "$java_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      is_running "$java_pid" || break
      sleep 0.1
    done
    if is_running "$java_pid"; then
      kill -KILL "$java_pid" 2>/dev/null || true
    fi
  fi
}
trap cleanup EXIT
trap 'say "agent-cost: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits until FILE has a line starting with WORD (the process PID must stay
# alive meanwhile) and prints the line's second field.
await_line() {
  local file=$1 word=$2 pid=$3 limit=$4 value
  for _ in $(seq 1 $((limit * 10))); do
    value=$(awk -v w="$word" '$1 == w { print $2; exit }' "$file" 2>/dev/null || true)
    if [ -n "$value" ]; then
      printf '%s\n' "$value"
      return 0
    fi
    if ! is_running "$pid"; then
      break
    fi
    sleep 0.1
  done
  return 1
}

fail() {
  say "agent-cost: $*" >&2
  exit 1
}

for program in "$build_dir/orbel-collector" "$tools/orbel-zookeeper" "$tools/orbel-kafka-peer" \
  "$tools/orbel-zk-tree" "$tools/orbel-kafka-read"; do
  [ -x "$program" ] || fail "$program is missing; run scripts/build.sh"
done
[ -x "$floor_reader" ] ||
  fail "$floor_reader is missing; run cmake --build $build_dir --target orbel_floor_reader"

work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-agent-cost.XXXXXX")
say "work directory: $work"

"$tools/orbel-zookeeper" --detached </dev/null >"$work/zookeeper.out" 2>&1 &
zookeeper_pid=$!
"$tools/orbel-kafka-peer" --detached --topic metrics --topic heartbeats \
  --topic metrics-short --topic heartbeats-short </dev/null >"$work/kafka-peer.out" 2>&1 &
kafka_pid=$!
bootstrap=$(await_line "$work/kafka-peer.out" BOOTSTRAP "$kafka_pid" 30) ||
  fail "the Kafka peer did not start; see $work/kafka-peer.out"
connect=$(await_line "$work/zookeeper.out" CONNECT "$zookeeper_pid" 120) ||
  fail "ZooKeeper did not start; see $work/zookeeper.out"
java_pid=$(await_line "$work/zookeeper.out" PID "$zookeeper_pid" 5 || true)
say "ZooKeeper $connect (launcher PID $zookeeper_pid, server PID ${java_pid:-?}), Kafka $bootstrap (PID $kafka_pid)"
printf '%s\n' "$zookeeper_pid" "$kafka_pid" ${java_pid:+"$java_pid"} >"$work/pids"

root=/orbel_master_v2
zk() { "$tools/orbel-zk-tree" --server "$connect" "$@" >/dev/null; }
zk set "$root/kafka" "{\"properties\":[{\"name\":\"kafkaConnection\",\"value\":\"$bootstrap\"}]}"
zk mkdir "$root/configs/unassigned"

# Every built-in group and the heartbeat at one interval.
configuration() {
  local seconds=$1 metric_topic=$2 heartbeat_topic=$3 ms=$(($1 * 1000))
  cat <<JSON
{"MetricTopic":"$metric_topic","HeartbeatTopic":"$heartbeat_topic","HeartbeatIntervalSeconds":$seconds,"MetricGroups":[
 {"GroupName":"CPU","CollectionIntervalMS":$ms,"byResource":"true"},
 {"GroupName":"Memory","CollectionIntervalMS":$ms},
 {"GroupName":"Disk_IO","CollectionIntervalMS":$ms,"byResource":"true"},
 {"GroupName":"Disk_Space","CollectionIntervalMS":$ms,"byResource":"true"},
 {"GroupName":"Network_IO","CollectionIntervalMS":$ms,"byResource":"true"},
 {"GroupName":"Kernel_Queue","CollectionIntervalMS":$ms},
 {"GroupName":"System_Properties","CollectionIntervalMS":$ms},
 {"GroupName":"Disk_Inventory","CollectionIntervalMS":$ms},
 {"GroupName":"Process_Data","CollectionIntervalMS":$ms,"Config":"cpu,10","FullCmd":"true","Workloads":"Command"}]}
JSON
}

# Prints "METRICS HEARTBEATS": the messages on the two topics so far.
count_messages() {
  local metric_topic=$1 heartbeat_topic=$2 idle=$3 out=$4
  "$tools/orbel-kafka-read" --bootstrap "$bootstrap" --topic "$metric_topic" --topic "$heartbeat_topic" \
    --pretty --idle-ms "$idle" >"$out" 2>>"$work/kafka-read.err" || true
  printf '%s %s\n' "$(grep -c "^== $metric_topic " "$out" || true)" \
    "$(grep -c "^== $heartbeat_topic " "$out" || true)"
}

# Appends one sample of the agent: per thread "INDEX TID TICKS COMM" to
# threads.tsv; "INDEX ELAPSED_S TICKS VMRSS_KB VMHWM_KB" to process.tsv, where
# TICKS of the process include threads that have exited.
sample() {
  local dir=$1 index=$2 elapsed=$3 pid=$4 task stat rest rss hwm fields
  for task in /proc/"$pid"/task/*; do
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    # utime and stime are fields 14 and 15 of stat, 12 and 13 after the name.
    printf '%s %s %s %s\n' "$index" "${task##*/}" $((fields[11] + fields[12])) \
      "$(cat "$task/comm" 2>/dev/null || echo '?')" >>"$dir/threads.tsv"
  done
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  printf '%s %s %s %s %s\n' "$index" "$elapsed" $((fields[11] + fields[12])) "${rss:-0}" "${hwm:-0}" \
    >>"$dir/process.tsv"
}

# run_agent NAME INTERVAL_S METRIC_TOPIC HEARTBEAT_TOPIC
run_agent() {
  local name=$1 interval=$2 metric_topic=$3 heartbeat_topic=$4
  local dir="$work/$name" started now elapsed next index=0 status=0 counts
  mkdir -p "$dir/config" "$dir/logs"
  : >"$dir/threads.tsv"
  : >"$dir/process.tsv"
  : >"$dir/messages.tsv"
  printf 'ZooKeeperConnectionString=%s\n' "$connect" >"$dir/config/zookeeper.properties"
  printf 'GUID=%s\n' "$guid" >"$dir/config/guid.properties"
  zk set "$root/configs/$name" "$(configuration "$interval" "$metric_topic" "$heartbeat_topic")"
  zk set "$root/collectors/$guid" "{\"configuration\":\"$root/configs/$name\"}"

  local validation=()
  if [ "$interval" -lt 60 ]; then
    validation=(NO_INTERVAL_VALIDATION=1)
  fi
  say "run $name: every group and the heartbeat at ${interval} s, $minutes min (log: $dir/logs/)"
  # A few seconds beyond the last sample, so that sample finds it running.
  env "${validation[@]}" ZEM_EC2_METADATA_ENDPOINT=127.0.0.1:9 ZEM_AZURE_METADATA_ENDPOINT=127.0.0.1:9 \
    ZEM_GCE_METADATA_ENDPOINT=127.0.0.1:9 \
    "$build_dir/orbel-collector" -c "$dir/config" -l "$dir/logs" -r $((minutes * 60 + 10)) \
    </dev/null >"$dir/console.txt" 2>&1 &
  collector_pid=$!
  printf '%s\n' "$collector_pid" >>"$work/pids"
  started=$(date +%s%N)
  sample "$dir" 0 0 "$collector_pid" || fail "the agent exited at once; see $dir/console.txt"
  printf '0 0 0\n' >>"$dir/messages.tsv"
  # Polled rather than waited for, so a signal is handled within a second.
  while [ "$index" -lt "$minutes" ]; do
    next=$(((index + 1) * 60))
    while :; do
      now=$(date +%s%N)
      elapsed=$(((now - started) / 1000000000))
      [ "$elapsed" -lt "$next" ] || break
      is_running "$collector_pid" || fail "the agent stopped early; see $dir/console.txt"
      sleep 0.5
    done
    index=$((index + 1))
    sample "$dir" "$index" "$elapsed" "$collector_pid" ||
      fail "the agent stopped early; see $dir/console.txt"
    counts=$(count_messages "$metric_topic" "$heartbeat_topic" 1000 "$dir/messages-$index.txt")
    printf '%s %s\n' "$index" "$counts" >>"$dir/messages.tsv"
  done
  local deadline=$((SECONDS + 90))
  while is_running "$collector_pid" && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.5
  done
  if is_running "$collector_pid"; then
    say "agent-cost: the agent overran its run time; stopping it" >&2
    stop_pid "$collector_pid" 15
  fi
  wait "$collector_pid" || status=$?
  collector_pid=""
  counts=$(count_messages "$metric_topic" "$heartbeat_topic" 3000 "$dir/messages.txt")
  printf 'exit %s\n' "$counts" >>"$dir/messages.tsv"
  printf '%s\n' "$status" >"$dir/exit-status"
}

# report NAME COLLECTIONS_PER_MINUTE FLOOR_MS
report() {
  local name=$1 per_minute=$2 floor_ms=$3 dir="$work/$1"
  say ""
  say "== $name: agent (exit status $(cat "$dir/exit-status")), CPU ms per minute; RSS MiB; messages sent (cumulative)"
  awk -v hz="$hz" -v per_minute="$per_minute" -v floor_ms="$floor_ms" '
    FILENAME ~ /process.tsv$/ { ticks[$1] = $3; rss[$1] = $4; hwm[$1] = $5; at[$1] = $2; if ($1 > last) last = $1; next }
    FILENAME ~ /messages.tsv$/ { metrics[$1] = $2; heartbeats[$1] = $3; next }
    {
      comm = $4
      for (i = 5; i <= NF; i++) comm = comm " " $i
      thread[$1, $2] = $3; name[$2] = comm; tids[$1] = tids[$1] " " $2; names[comm] = 1
    }
    function ms(t) { return t * 1000 / hz }
    END {
      header = sprintf("%-22s", "minute")
      for (i = 1; i <= last; i++) header = header sprintf(" %9s", i " (" at[i] "s)")
      print header
      line = sprintf("%-22s", "CPU total")
      for (i = 1; i <= last; i++) line = line sprintf(" %9.0f", ms(ticks[i] - ticks[i - 1]))
      print line
      for (i = 1; i <= last; i++) {
        n = split(tids[i], list, " ")
        accounted[i] = 0
        for (k = 1; k <= n; k++) {
          tid = list[k]
          d = thread[i, tid] - ((i - 1, tid) in thread ? thread[i - 1, tid] : 0)
          per[i, name[tid]] += d
          accounted[i] += d
          by_tid[tid] += d
        }
      }
      for (c in names) {
        line = sprintf("  %-20s", c)
        for (i = 1; i <= last; i++) line = line sprintf(" %9.0f", ms(per[i, c]))
        print line | "sort"
      }
      close("sort")
      line = sprintf("  %-20s", "(exited threads)")
      for (i = 1; i <= last; i++) line = line sprintf(" %9.0f", ms(ticks[i] - ticks[i - 1] - accounted[i]))
      print line
      # Most threads keep the program name, so the name alone hides which one works.
      line = ""
      for (k = 0; k < 3; k++) {
        top = ""
        for (tid in by_tid) if (!(tid in shown) && by_tid[tid] > 0 && (top == "" || by_tid[tid] > by_tid[top])) top = tid
        if (top == "") break
        shown[top] = 1
        line = line sprintf("%s%s %s %.0f", line == "" ? "" : ", ", top, name[top], ms(by_tid[top]) / last)
      }
      print "busiest threads (TID comm ms/min): " line
      line = sprintf("%-22s", "RSS now / peak MiB")
      for (i = 1; i <= last; i++) line = line sprintf(" %9s", sprintf("%.0f/%.0f", rss[i] / 1024, hwm[i] / 1024))
      print line
      line = sprintf("%-22s", "metrics / heartbeats")
      for (i = 1; i <= last; i++) line = line sprintf(" %9s", metrics[i] "/" heartbeats[i])
      print line
      printf "at exit: %d metric messages, %d heartbeats\n", metrics["exit"], heartbeats["exit"]

      all = ms(ticks[last] - ticks[0]) / last
      floor = floor_ms * per_minute
      printf "floor: %.2f ms per collection x %d collections per minute = %.1f ms per minute\n", floor_ms, per_minute, floor
      printf "agent/floor, all %d minutes:  %.0f / %.1f ms per minute = %.1f\n", last, all, floor, all / floor
      if (last >= 2) {
        steady = ms(ticks[last] - ticks[1]) / (last - 1)
        printf "agent/floor, minutes 2-%d:    %.0f / %.1f ms per minute = %.1f\n", last, steady, floor, steady / floor
      }
    }' "$dir/process.tsv" "$dir/messages.tsv" "$dir/threads.tsv" | tee "$dir/report.txt"
}

run_agent minute 60 metrics heartbeats
if [ "$short" -eq 1 ]; then
  run_agent short 10 metrics-short heartbeats-short
fi

# The floor runs once the agent has stopped, on the same host state.
"$floor_reader" "${FLOOR_COLLECTIONS:-200}" >"$work/floor.txt"
floor_ms=$(awk '$1 == "cpu_ms_per_collection" { print $2 }' "$work/floor.txt")
say ""
say "== floor: $floor_reader ${FLOOR_COLLECTIONS:-200}"
sed 's/^/  /' "$work/floor.txt"

# A collection is one pass of every group: once a minute at 60 s, six times at 10 s.
report minute 1 "$floor_ms"
if [ "$short" -eq 1 ]; then
  report short 6 "$floor_ms"
fi
say ""
say "raw samples: $work/*/threads.tsv, process.tsv, messages.tsv (kept; remove the directory when done)"
say "PIDs started: $(tr '\n' ' ' <"$work/pids")(listed in $work/pids)"
