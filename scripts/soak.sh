#!/usr/bin/env bash
# Fault soak: runs the agent with every built-in group at 10 s and the disk
# buffer on against a local ZooKeeper and Kafka peer (as scripts/demo.sh
# does), puts it through Kafka outages, a ZooKeeper restart, a session expiry,
# configuration rewrites and a SIGKILL with a restart on a fixed timetable,
# then reads the metric topic back and counts, per group and period, what was
# lost, duplicated or out of place.
#
#   scripts/soak.sh [MINUTES]      (default 20; shorter runs compress the timetable)
#
# Environment:
#   BUILD_DIR       build directory (default build)
#   SOAK_LOG_LEVEL  the agent's -s level (default: the agent's own)
#
# The work directory (configuration, agent logs, timetable, messages read
# back, counts) is kept and its path printed. Exit status 0 when no due period
# was lost outside the SIGKILL window, 1 otherwise, 2 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

minutes=${1:-20}
case "$minutes" in
  '' | *[!0-9]* | 0)
    echo "usage: scripts/soak.sh [MINUTES]" >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || {
  echo "usage: scripts/soak.sh [MINUTES]" >&2
  exit 2
}
build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir="$repo/$build_dir" ;;
esac
guid=6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b
metric_topic=metrics
heartbeat_topic=heartbeats
# The server grants at most this, so a cut-off client loses its session soon.
session_ms=10000

script_name=soak
# shellcheck source=scripts/lib/servers.sh
. "$repo/scripts/lib/servers.sh"
servers_init
# The restart needs a launcher that keeps its data; the copy in an older
# build may lack --data-dir.
if ! "$zookeeper_launcher" --help 2>/dev/null | grep -q -- --data-dir; then
  zookeeper_launcher="$repo/tools/zookeeper/orbel-zookeeper"
fi
require_programs

work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-soak.XXXXXX")
mkdir -p "$work/config" "$work/logs" "$work/buffer" "$work/configs"
say "work directory: $work"
timetable="$work/timetable.txt"
processes="$work/agent-processes.txt"
samples="$work/agent-samples.tsv"
: >"$timetable"
: >"$processes"
printf 'epoch pid vmrss_kb vmhwm_kb cpu_ticks\n' >"$samples"
hz=$(getconf CLK_TCK)

now() { date +%s.%3N; }
started=""
# Appends "EPOCH ELAPSED EVENT [ARGUMENT]" to the timetable and says it.
note() {
  local at elapsed=-
  at=$(now)
  if [ -n "$started" ]; then
    elapsed=$(awk -v a="$at" -v s="$started" 'BEGIN { printf "%.1f", a - s }')
  fi
  printf '%s %s %s\n' "$at" "$elapsed" "$*" >>"$timetable"
  say "  [$(date -u +%H:%M:%S) +${elapsed}s] $*"
}

# --- servers ------------------------------------------------------------
# The data stays in the work directory, so that a restart on the same port
# finds the tree and the sessions.
zookeeper_options=(--data-dir "$work/zookeeper-data" --max-session-timeout "$session_ms")
start_servers "$work" "$metric_topic" "$heartbeat_topic"
zookeeper_port=${connect##*:}
zookeeper_options+=(--port "$zookeeper_port")
say "ZooKeeper $connect (launcher PID $zookeeper_pid, server PID ${java_pid:-?}), Kafka $bootstrap (PID $kafka_pid)"

# The agent reaches ZooKeeper through a relay that can be cut, so that the
# running server expires its session.
python3 "$repo/scripts/lib/tcp-relay.py" "$zookeeper_port" </dev/null >"$work/relay.out" 2>&1 &
relay_pid=$!
helper_pids+=("$relay_pid")
relay=$(await_line "$work/relay.out" RELAY "$relay_pid" 30) || fail "the relay did not start; see $work/relay.out"
say "ZooKeeper relay $relay (PID $relay_pid)"

# --- configurations ------------------------------------------------------
# configuration NAME: every built-in group at 10 s (base); CPU at 20 s and
# Memory at 30 s (retime); without Disk_IO and Network_IO (trimmed).
configuration() {
  local cpu=10000 memory=10000 extra=1
  case "$1" in
    base) ;;
    retime) cpu=20000 memory=30000 ;;
    trimmed) extra=0 ;;
    *) fail "unknown configuration $1" ;;
  esac
  printf '{"MetricTopic":"%s","HeartbeatTopic":"%s","HeartbeatIntervalSeconds":10,' "$metric_topic" "$heartbeat_topic"
  printf '"DataBuffer":{"enabled":true,"max_size_mb":200},"MetricGroups":[\n'
  printf ' {"GroupName":"Disk_Inventory","CollectionIntervalMS":10000},\n'
  printf ' {"GroupName":"System_Properties","CollectionIntervalMS":10000},\n'
  printf ' {"GroupName":"CPU","CollectionIntervalMS":%s,"byResource":"true"},\n' "$cpu"
  printf ' {"GroupName":"Memory","CollectionIntervalMS":%s},\n' "$memory"
  if [ "$extra" -eq 1 ]; then
    printf ' {"GroupName":"Disk_IO","CollectionIntervalMS":10000,"byResource":"true"},\n'
    printf ' {"GroupName":"Network_IO","CollectionIntervalMS":10000,"byResource":"true"},\n'
  fi
  printf ' {"GroupName":"Disk_Space","CollectionIntervalMS":10000,"byResource":"true"},\n'
  printf ' {"GroupName":"Kernel_Queue","CollectionIntervalMS":10000},\n'
  printf ' {"GroupName":"Process_Data","CollectionIntervalMS":10000,"Config":"cpu,10","FullCmd":"true","Workloads":"Command"}]}\n'
}
for name in base retime trimmed; do
  configuration "$name" >"$work/configs/$name.json"
done

seed_servers >/dev/null
write_agent_settings "$work/config" "$relay" "$guid"
printf 'orbel_data_buffer=%s\n' "$work/buffer" >"$work/config/kafka.properties"
# The plugin schemas and an empty definitions folder, as installed, keep the
# plugin monitor quiet; no plugin runs.
mkdir -p "$work/config/plugin/definitions.d" "$work/config/plugin/schema"
cp "$repo"/plugin/schema/*.json "$work/config/plugin/schema/"
apply_configuration() {
  zk_tree set "$znode_root/configs/soak" "$(cat "$work/configs/$1.json")" >/dev/null ||
    fail "could not write configuration $1"
}
note "config base"
apply_configuration base
zk_tree set "$znode_root/collectors/$guid" "{\"configuration\":\"$znode_root/configs/soak\"}" >/dev/null

# --- timetable -------------------------------------------------------------
# The 20-minute plan in seconds after the agent starts. Shorter or longer runs
# scale the times and the outages; the ZooKeeper downtime, the cut (longer
# than the session time-out) and the restart delay stay as they are.
plan_events() {
  cat <<'PLAN'
120 kafka-down 15
180 config retime
240 kafka-down 60
310 config base
340 zk-restart 10
400 config trimmed
420 kafka-down 150
480 config base
600 zk-expire 30
700 kafka-down 90
740 agent-kill 5
850 kafka-down 200
900 config retime
980 config base
PLAN
}
total=$((minutes * 60))
plan="$work/plan.txt"
plan_events | awk -v f="$minutes" '
  function at(t) { return int(t * f / 20 + 0.5) }
  function span(d) { d = int(d * f / 20 + 0.5); return d < 5 ? 5 : d }
  $2 == "kafka-down" { print at($1), "kafka-down"; print at($1) + span($3), "kafka-up"; next }
  $2 == "zk-restart" { print at($1), "zk-stop"; print at($1) + $3, "zk-start"; next }
  $2 == "zk-expire"  { print at($1), "zk-cut"; print at($1) + $3, "zk-restore"; next }
  $2 == "agent-kill" { print at($1), "agent-kill"; print at($1) + $3, "agent-start"; next }
  { print at($1), $2, $3 }' | sort -n -s -k1,1 >"$plan"
printf '%s end\n' "$total" >>"$plan"
say "timetable (seconds after the agent starts; also in $plan):"
sed 's/^/  /' "$plan"

# --- the agent -------------------------------------------------------------
agent_arguments=(-c "$work/config" -l "$work/logs")
if [ -n "${SOAK_LOG_LEVEL:-}" ]; then
  agent_arguments+=(-s "$SOAK_LOG_LEVEL")
fi
launch_agent() {
  start_agent "$work/logs/console-$(date -u +%H%M%S).txt" NO_INTERVAL_VALIDATION=1 -- "${agent_arguments[@]}"
  note "agent-start $collector_pid"
}

# Peak RSS and CPU time of the running agent, taken just before it is signalled.
record_agent() {
  local status stat rest fields hwm rss
  status=$(cat "/proc/$collector_pid/status" 2>/dev/null) || return 0
  stat=$(cat "/proc/$collector_pid/stat" 2>/dev/null) || return 0
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  hwm=$(awk '$1 == "VmHWM:" { print $2 }' <<<"$status")
  rss=$(awk '$1 == "VmRSS:" { print $2 }' <<<"$status")
  # utime and stime are fields 14 and 15 of stat, 12 and 13 after the name.
  printf '%s %s %s %s %s\n' "$(now)" "$collector_pid" "${rss:-0}" "${hwm:-0}" \
    $((fields[11] + fields[12])) >>"$samples"
  last_sample="$collector_pid ${hwm:-0} $((fields[11] + fields[12]))"
}
finish_agent() {
  local how=$1 pid hwm ticks
  last_sample="$collector_pid ? 0"
  record_agent
  read -r pid hwm ticks <<<"$last_sample"
  printf 'pid %s vmhwm_kb %s cpu_s %s ended %s\n' "$pid" "$hwm" \
    "$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')" "$how" >>"$processes"
}

launch_agent
started=$(awk '$3 == "agent-start" { print $1; exit }' "$timetable")
dead_agents=0
next_sample=$SECONDS
# wait_until ELAPSED: sleeps until that many seconds after the start, sampling
# the agent and noting it if it stopped on its own.
wait_until() {
  local target
  target=$(awk -v s="$started" -v t="$1" 'BEGIN { printf "%.3f", s + t }')
  while awk -v n="$(now)" -v t="$target" 'BEGIN { exit !(n < t) }'; do
    if [ -n "$collector_pid" ] && ! is_running "$collector_pid"; then
      local status=0
      wait "$collector_pid" || status=$?
      note "agent-died $collector_pid status $status"
      printf 'pid %s vmhwm_kb ? cpu_s ? ended died-%s\n' "$collector_pid" "$status" >>"$processes"
      collector_pid=""
      dead_agents=$((dead_agents + 1))
      launch_agent
    fi
    if [ "$SECONDS" -ge "$next_sample" ] && [ -n "$collector_pid" ]; then
      record_agent
      next_sample=$((SECONDS + 30))
    fi
    sleep 0.5
  done
}

say "running the agent for $minutes min (log: $work/logs/)"
# Read whole first: a child that inherits an open plan file could move its offset.
mapfile -t steps <"$plan"
for step in "${steps[@]}"; do
  read -r at event argument <<<"$step"
  wait_until "$at"
  case "$event" in
    kafka-down)
      kill -USR1 "$kafka_pid"
      note "kafka-down"
      ;;
    kafka-up)
      kill -USR2 "$kafka_pid"
      note "kafka-up"
      ;;
    zk-stop)
      note "zk-stop"
      stop_zookeeper
      ;;
    zk-start)
      start_zookeeper "$work/zookeeper-restart.out"
      await_zookeeper
      note "zk-start $java_pid"
      ;;
    zk-cut)
      kill -USR1 "$relay_pid"
      note "zk-cut"
      ;;
    zk-restore)
      kill -USR2 "$relay_pid"
      note "zk-restore"
      ;;
    config)
      # Noted first: the agent may log the change before the write returns.
      note "config $argument"
      apply_configuration "$argument"
      ;;
    agent-kill)
      finish_agent SIGKILL
      # Reaped at once with standard error closed, so bash does not report the kill.
      { kill -KILL "$collector_pid" && wait "$collector_pid"; } 2>/dev/null || true
      note "agent-kill $collector_pid"
      collector_pid=""
      ;;
    agent-start)
      launch_agent
      ;;
    end)
      finish_agent SIGTERM
      kill -TERM "$collector_pid"
      note "agent-term $collector_pid"
      for _ in $(seq 1 600); do
        is_running "$collector_pid" || break
        sleep 0.1
      done
      if is_running "$collector_pid"; then
        note "agent-term-timeout $collector_pid"
        kill -KILL "$collector_pid" 2>/dev/null || true
      fi
      agent_status=0
      wait "$collector_pid" || agent_status=$?
      note "agent-exit $collector_pid status $agent_status"
      collector_pid=""
      ;;
  esac
done

# --- read back and count ---------------------------------------------------
say "reading the topics back"
read_topic() {
  "$tools/orbel-kafka-read" --bootstrap "$bootstrap" --topic "$1" --idle-ms 5000 \
    >"$work/$2" 2>>"$work/kafka-read.err" || true
}
read_topic "$metric_topic" metrics.jsonl
read_topic "$heartbeat_topic" heartbeats.jsonl

status=0
python3 "$repo/scripts/lib/soak-count.py" --work "$work" | tee "$work/counts.txt" || status=$?
if [ "${agent_status:-0}" -ne 0 ]; then
  say "soak: the agent exited with status $agent_status after SIGTERM; see $work/logs/" >&2
  status=1
fi
if [ "$dead_agents" -gt 0 ]; then
  say "soak: the agent stopped on its own $dead_agents time(s); see agent-died in $timetable" >&2
  status=1
fi
say ""
say "work directory: $work (kept; remove it when done)"
exit "$status"
