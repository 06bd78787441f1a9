#!/usr/bin/env bash
# What the agent costs the host it measures: runs build/orbel-collector with
# every built-in group at 60 s intervals against a local ZooKeeper and Kafka
# peer (started as scripts/demo.sh does), samples its CPU time per thread and
# its memory once a minute, counts the messages it sent, and compares its CPU
# with a floor: bench/orbel_floor_reader's bare reads of the same files.
#
#   bench/agent-cost.sh [--short] [--idle] [--processes N] [MINUTES]
#                                                (default 3 minutes)
#
# --short adds a second run of the same length with every group and the
# heartbeat at 10 s (NO_INTERVAL_VALIDATION=1); --idle a run with the
# heartbeat alone (no group); --processes N a run at 60 s while N extra idle
# processes exist (started and ended by this script; at most 5000). BUILD_DIR
# picks the build (default build/). The work directory with the raw samples
# and the agent's memory map at the last sample is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

usage() {
  echo "usage: bench/agent-cost.sh [--short] [--idle] [--processes N] [MINUTES]" >&2
  exit 2
}
short=0
idle=0
extra_processes=0
minutes=3
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1 ;;
    --idle) idle=1 ;;
    --processes)
      [ $# -ge 2 ] || usage
      case "$2" in '' | *[!0-9]*) usage ;; esac
      extra_processes=$2
      [ "$extra_processes" -ge 1 ] && [ "$extra_processes" -le 5000 ] || usage
      shift
      ;;
    '' | *[!0-9]*) usage ;;
    *) minutes=$1 ;;
  esac
  shift
done
[ "$minutes" -ge 1 ] 2>/dev/null || usage

build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir="$repo/$build_dir" ;;
esac
floor_reader="$build_dir/bench/orbel_floor_reader"
guid=6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b
hz=$(getconf CLK_TCK)

script_name=agent-cost
# shellcheck source=scripts/lib/servers.sh
. "$repo/scripts/lib/servers.sh"
servers_init

# The extra idle processes run in a process group of their own, led by the
# shell that started them, so that they end together.
idle_group=""
stop_idle_processes() {
  if [ -n "$idle_group" ]; then
    kill -TERM -- "-$idle_group" 2>/dev/null || true
    wait "$idle_group" 2>/dev/null || true
    idle_group=""
  fi
}
# shellcheck disable=SC2317  # runs from the EXIT trap
trap 'stop_idle_processes; cleanup' EXIT

require_programs
[ -x "$floor_reader" ] ||
  fail "$floor_reader is missing; run cmake --build $build_dir --target orbel_floor_reader"

work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-agent-cost.XXXXXX")
say "work directory: $work"

start_servers "$work" metrics heartbeats metrics-short heartbeats-short metrics-idle heartbeats-idle \
  metrics-processes heartbeats-processes
say "ZooKeeper $connect (launcher PID $zookeeper_pid, server PID ${java_pid:-?}), Kafka $bootstrap (PID $kafka_pid)"
printf '%s\n' "$zookeeper_pid" "$kafka_pid" ${java_pid:+"$java_pid"} >"$work/pids"

seed_servers >/dev/null

# Every built-in group and the heartbeat at one interval; with a fourth
# argument "none", the heartbeat alone.
configuration() {
  local seconds=$1 metric_topic=$2 heartbeat_topic=$3 ms=$(($1 * 1000))
  if [ "${4:-}" = none ]; then
    printf '{"MetricTopic":"%s","HeartbeatTopic":"%s","HeartbeatIntervalSeconds":%s,"MetricGroups":[]}\n' \
      "$metric_topic" "$heartbeat_topic" "$seconds"
    return
  fi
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

# Appends one sample of the agent: per thread "INDEX TID CPU_NS COMM" to
# threads.tsv (schedstat, nanoseconds: an idle thread's few milliseconds a
# minute are below the clock ticks of stat); "INDEX ELAPSED_S TICKS VMRSS_KB
# VMHWM_KB" to process.tsv, where TICKS of the process include threads that
# have exited.
sample() {
  local dir=$1 index=$2 elapsed=$3 pid=$4 task stat rest rss hwm fields ns
  for task in /proc/"$pid"/task/*; do
    ns=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) || continue
    printf '%s %s %s %s\n' "$index" "${task##*/}" "$ns" \
      "$(cat "$task/comm" 2>/dev/null || echo '?')" >>"$dir/threads.tsv"
  done
  cp "/proc/$pid/smaps" "$dir/smaps" 2>/dev/null || true
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  printf '%s %s %s %s %s\n' "$index" "$elapsed" $((fields[11] + fields[12])) "${rss:-0}" "${hwm:-0}" \
    >>"$dir/process.tsv"
}

# run_agent NAME INTERVAL_S METRIC_TOPIC HEARTBEAT_TOPIC [none]
run_agent() {
  local name=$1 interval=$2 metric_topic=$3 heartbeat_topic=$4 groups=${5:-all}
  local dir="$work/$name" started now elapsed next index=0 status=0 counts
  mkdir -p "$dir/config" "$dir/logs"
  : >"$dir/threads.tsv"
  : >"$dir/process.tsv"
  : >"$dir/messages.tsv"
  write_agent_settings "$dir/config" "$connect" "$guid"
  assign_configuration "$guid" "$name" \
    "$(configuration "$interval" "$metric_topic" "$heartbeat_topic" "$groups")" >/dev/null

  local validation=()
  if [ "$interval" -lt 60 ]; then
    validation=(NO_INTERVAL_VALIDATION=1)
  fi
  if [ "$groups" = none ]; then
    say "run $name: the heartbeat alone at ${interval} s, $minutes min (log: $dir/logs/)"
  else
    say "run $name: every group and the heartbeat at ${interval} s, $minutes min (log: $dir/logs/)"
  fi
  say "  processes on the host: $(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)"
  # A few seconds beyond the last sample, so that sample finds it running.
  start_agent "$dir/console.txt" "${validation[@]}" -- \
    -c "$dir/config" -l "$dir/logs" -r $((minutes * 60 + 10))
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
    function nsms(t) { return t / 1000000 }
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
        for (i = 1; i <= last; i++) line = line sprintf(" %9.1f", nsms(per[i, c]))
        print line | "sort"
      }
      close("sort")
      line = sprintf("  %-20s", "(exited threads)")
      for (i = 1; i <= last; i++) line = line sprintf(" %9.0f", ms(ticks[i] - ticks[i - 1]) - nsms(accounted[i]))
      print line
      # Threads that share a name (the rdkafka brokers) are told apart by their IDs.
      line = """"
      for (k = 0; k < 3; k++) {
        top = ""
        for (tid in by_tid) if (!(tid in shown) && by_tid[tid] > 0 && (top == "" || by_tid[tid] > by_tid[top])) top = tid
        if (top == "") break
        shown[top] = 1
        line = line sprintf("%s%s %s %.1f", line == "" ? "" : ", ", top, name[top], nsms(by_tid[top]) / last)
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
  memory_report "$dir/smaps" | tee -a "$dir/report.txt"
}

# Where the resident memory of the last sample is: file-backed pages of the
# program and its libraries (clean, shared with every process that maps the
# same files, given back by the kernel under pressure) against anonymous
# memory (heap, allocator arenas, thread stacks, library buffers), which is the
# agent's alone.
memory_report() {
  [ -s "$1" ] || return 0
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      object = (NF >= 6) ? $6 : "[anonymous]"
      sub(/.*\//, "", object)
      next
    }
    $1 == "Rss:" { rss[object] += $2; total += $2 }
    $1 == "Anonymous:" { anonymous[object] += $2; anon_total += $2 }
    $1 == "Pss:" { pss += $2 }
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" { private += $2 }
    END {
      printf "memory at the last sample: RSS %.1f MiB = %.1f MiB file-backed (program and libraries) + %.1f MiB anonymous; PSS %.1f MiB, private %.1f MiB\n", \
        total / 1024, (total - anon_total) / 1024, anon_total / 1024, pss / 1024, private / 1024
      for (o in rss) if (rss[o] >= 64) printf "  %7d kB RSS %7d kB anonymous  %s\n", rss[o], anonymous[o], o | "sort -rn"
      close("sort -rn")
    }' "$1"
}

run_agent minute 60 metrics heartbeats
if [ "$short" -eq 1 ]; then
  run_agent short 10 metrics-short heartbeats-short
fi
if [ "$idle" -eq 1 ]; then
  run_agent idle 60 metrics-idle heartbeats-idle none
fi
if [ "$extra_processes" -gt 0 ]; then
  say "starting $extra_processes idle processes"
  setsid sh -c 'i=0; while [ "$i" -lt "$1" ]; do sleep 86400 & i=$((i + 1)); done; wait' idle "$extra_processes" \
    </dev/null >/dev/null 2>&1 &
  idle_group=$!
  printf '%s (group of %s idle processes)\n' "$idle_group" "$extra_processes" >>"$work/pids"
  # Started in the background: wait until they all exist.
  for _ in $(seq 1 600); do
    [ "$(pgrep -c -g "$idle_group" || true)" -gt "$extra_processes" ] && break
    sleep 0.1
  done
  run_agent processes 60 metrics-processes heartbeats-processes
  # Its own floor, read while the extra processes still exist.
  "$floor_reader" "${FLOOR_COLLECTIONS:-200}" >"$work/floor-processes.txt"
  stop_idle_processes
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
if [ "$idle" -eq 1 ]; then
  # No group: there is no floor to compare with; the CPU per minute is the figure.
  report idle 1 "$floor_ms"
fi
if [ "$extra_processes" -gt 0 ]; then
  say ""
  say "== floor with the $extra_processes extra processes"
  sed 's/^/  /' "$work/floor-processes.txt"
  report processes 1 "$(awk '$1 == "cpu_ms_per_collection" { print $2 }' "$work/floor-processes.txt")"
fi
say ""
say "raw samples: $work/*/threads.tsv, process.tsv, messages.tsv (kept; remove the directory when done)"
say "PIDs started: $(tr '\n' ' ' <"$work/pids")(listed in $work/pids)"
