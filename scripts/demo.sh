#!/usr/bin/env bash
# Shows the agent end to end on this machine alone: builds it, starts a
# ZooKeeper server and a Kafka peer on 127.0.0.1, seeds the agent's tree, runs
# the agent for a while and prints what it published.
#
#   scripts/demo.sh
#
# Environment:
#   DEMO_SECONDS     how long the agent runs (default 130)
#   DEMO_BUILD_DIR   build directory (default build)
#   DEMO_SKIP_BUILD  set to 1 to use the build directory as it is
#   DEMO_GUID        the agent's GUID (default a fixed demo GUID)
#   DEMO_READ_IDLE_MS  how long reading a topic waits for more (default 3000)
#
# The work directory (configuration, agent log, messages read back) is kept
# and its path printed. Exit status 0 when at least one heartbeat arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${DEMO_SECONDS:-130}
case "$seconds" in
  '' | *[!0-9]* | 0)
    echo "demo: DEMO_SECONDS must be a positive number of seconds" >&2
    exit 2
    ;;
esac
build_dir=${DEMO_BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir="$repo/$build_dir" ;;
esac
tools="$build_dir/tools"
guid=${DEMO_GUID:-6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b}
metric_topic=metrics
heartbeat_topic=heartbeats

say() { printf '%s\n' "$*"; }
heading() { printf '\n==================== %s ====================\n' "$*"; }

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
trap 'say "demo: interrupted"; exit 130' INT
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
  say "demo: $*" >&2
  exit 1
}

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  heading "Build"
  BUILD_DIR="$build_dir" scripts/build.sh
fi
for program in "$build_dir/orbel-collector" "$tools/orbel-zookeeper" "$tools/orbel-kafka-peer" \
  "$tools/orbel-zk-tree" "$tools/orbel-kafka-read"; do
  [ -x "$program" ] || fail "$program is missing; run scripts/build.sh"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-demo.XXXXXX")
mkdir -p "$work/config" "$work/logs"
heading "Servers"
say "work directory: $work"

"$tools/orbel-zookeeper" --detached </dev/null >"$work/zookeeper.out" 2>&1 &
zookeeper_pid=$!
"$tools/orbel-kafka-peer" --detached --topic "$metric_topic" --topic "$heartbeat_topic" \
  </dev/null >"$work/kafka-peer.out" 2>&1 &
kafka_pid=$!

bootstrap=$(await_line "$work/kafka-peer.out" BOOTSTRAP "$kafka_pid" 30) ||
  fail "the Kafka peer did not start; see $work/kafka-peer.out"
connect=$(await_line "$work/zookeeper.out" CONNECT "$zookeeper_pid" 120) ||
  fail "ZooKeeper did not start; see $work/zookeeper.out"
java_pid=$(await_line "$work/zookeeper.out" PID "$zookeeper_pid" 5 || true)
say "ZooKeeper: $connect (launcher PID $zookeeper_pid, server PID ${java_pid:-?})"
say "Kafka:     $bootstrap (PID $kafka_pid)"

cat >"$work/config/zookeeper.properties" <<TEXT
ZooKeeperConnectionString=$connect
TEXT
cat >"$work/config/guid.properties" <<TEXT
GUID=$guid
TEXT
# The plugin schemas are installed beside the settings, as the install step
# does; the sample plugin is declared by one definition file.
mkdir -p "$work/config/plugin/definitions.d" "$work/config/plugin/schema" "$work/plugins"
cp "$repo"/plugin/schema/*.json "$work/config/plugin/schema/"
cp "$repo/plugin/samples/sample-plugin.sh" "$work/plugins/sample-plugin.sh"
chmod 0755 "$work/plugins/sample-plugin.sh"
cat >"$work/config/plugin/definitions.d/sample.json" <<JSON
{"name":"Sample","pluginLocation":"$work/plugins/sample-plugin.sh"}
JSON

heading "ZooKeeper tree"
root=/orbel_master_v2
configuration=$(cat <<JSON
{"MetricTopic":"$metric_topic","HeartbeatTopic":"$heartbeat_topic","HeartbeatIntervalSeconds":10,"MetricGroups":[
 {"GroupName":"Disk_Inventory","CollectionIntervalMS":60000},
 {"GroupName":"System_Properties","CollectionIntervalMS":60000},
 {"GroupName":"CPU","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Memory","CollectionIntervalMS":10000},
 {"GroupName":"Disk_IO","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Disk_Space","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Network_IO","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Kernel_Queue","CollectionIntervalMS":10000},
 {"GroupName":"Process_Data","CollectionIntervalMS":10000,"Config":"cpu,10","FullCmd":"true","Workloads":"Command"},
 {"GroupName":"Plugin","CollectionIntervalMS":10000}]}
JSON
)
zk() { "$tools/orbel-zk-tree" --server "$connect" "$@"; }
zk set "$root/kafka" "{\"properties\":[{\"name\":\"kafkaConnection\",\"value\":\"$bootstrap\"}]}"
zk set "$root/configs/demo" "$configuration"
zk mkdir "$root/configs/unassigned"
zk set "$root/collectors/$guid" "{\"configuration\":\"$root/configs/demo\"}"
for node in kafka configs/demo "collectors/$guid"; do
  say "$root/$node = $(zk get "$root/$node")"
done
say "$root/configs/unassigned (empty)"

heading "Agent"
console="$work/logs/console.txt"
say "running $build_dir/orbel-collector for $seconds s (GUID $guid)"
say "its log goes to $work/logs/ (console output: $console)"
# Ten-second groups (instead of the minutes a fleet uses) publish within the run.
NO_INTERVAL_VALIDATION=1 "$build_dir/orbel-collector" -c "$work/config" -l "$work/logs" -r "$seconds" \
  </dev/null >"$console" 2>&1 &
collector_pid=$!
# Polled rather than waited for: a signal to this script is then handled
# within a second, and an agent that overruns its -r time is stopped.
deadline=$((SECONDS + seconds + 60))
while is_running "$collector_pid" && [ "$SECONDS" -lt "$deadline" ]; do
  sleep 1
done
if is_running "$collector_pid"; then
  say "demo: the agent still runs 60 s after its $seconds s; stopping it" >&2
  stop_pid "$collector_pid" 15
fi
collector_status=0
wait "$collector_pid" || collector_status=$?
collector_pid=""
say "the agent exited with status $collector_status"

read_topic() {
  "$tools/orbel-kafka-read" --bootstrap "$bootstrap" --topic "$1" --pretty --idle-ms "${DEMO_READ_IDLE_MS:-3000}"
}
read_topic "$heartbeat_topic" >"$work/heartbeats.txt" 2>"$work/kafka-read.err" || true
read_topic "$metric_topic" >"$work/metrics.txt" 2>>"$work/kafka-read.err" || true
heartbeats=$(grep -c "^== $heartbeat_topic " "$work/heartbeats.txt" || true)
metrics=$(grep -c "^== $metric_topic " "$work/metrics.txt" || true)

show() {
  if [ -s "$1" ]; then cat "$1"; else say "(none)"; fi
}
heading "Heartbeats (topic $heartbeat_topic)"
show "$work/heartbeats.txt"
heading "Metric messages (topic $metric_topic), the first two of each record"
# Messages are blocks that start with "== topic partition N offset M".
awk -v topic="$metric_topic" '
  function flush() { if (block != "" && shown[name]++ < 2) printf "%s", block; block = ""; name = "" }
  $1 == "==" && $2 == topic { flush() }
  { block = block $0 "\n" }
  /"groupName":/ && name == "" { name = $2; gsub(/[",]/, "", name) }
  END {
    flush()
    print "\nmessages per record:"
    for (n in shown) printf "%6d %s\n", shown[n], n
  }' "$work/metrics.txt"

heading "Summary"
log_files=$(find "$work/logs" -maxdepth 1 -name '*.log' | sort)
if [ -n "$log_files" ]; then
  say "agent log:       ${log_files//$'\n'/ }"
else
  say "agent log:       none written in $work/logs/"
fi
say "console output:  $console"
say "messages:        $work/heartbeats.txt, $work/metrics.txt"
say "heartbeats:      ${heartbeats:-0}"
say "metric messages: ${metrics:-0}"
say "work directory:  $work (kept; remove it when done)"
if [ "${metrics:-0}" -eq 0 ]; then
  say "(groups are collected on their 10 s grid, Disk_Inventory at the next full minute, and the agent's first send pass"
  say " runs about 100 s after it starts; a longer run such as DEMO_SECONDS=180 scripts/demo.sh"
  say " shows them)"
fi
if [ "${heartbeats:-0}" -ge 1 ]; then
  say "demo: OK"
  exit 0
fi
say "demo: no heartbeat arrived; look at the agent's log in $work/logs/ and $console" >&2
exit 1
