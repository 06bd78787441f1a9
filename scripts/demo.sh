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
guid=${DEMO_GUID:-6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b}
metric_topic=metrics
heartbeat_topic=heartbeats

heading() { printf '\n==================== %s ====================\n' "$*"; }

script_name=demo
# shellcheck source=scripts/lib/servers.sh
. "$repo/scripts/lib/servers.sh"
servers_init

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  heading "Build"
  BUILD_DIR="$build_dir" scripts/build.sh
fi
require_programs

work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-demo.XXXXXX")
mkdir -p "$work/config" "$work/logs"
heading "Servers"
say "work directory: $work"

start_servers "$work" "$metric_topic" "$heartbeat_topic"
say "ZooKeeper: $connect (launcher PID $zookeeper_pid, server PID ${java_pid:-?})"
say "Kafka:     $bootstrap (PID $kafka_pid)"

write_agent_settings "$work/config" "$connect" "$guid"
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
root=$znode_root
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
seed_servers
assign_configuration "$guid" demo "$configuration"
for node in kafka configs/demo "collectors/$guid"; do
  say "$root/$node = $(zk_tree get "$root/$node")"
done
say "$root/configs/unassigned (empty)"

heading "Agent"
console="$work/logs/console.txt"
say "running $build_dir/orbel-collector for $seconds s (GUID $guid)"
say "its log goes to $work/logs/ (console output: $console)"
# Ten-second groups (instead of the minutes a fleet uses) publish within the run.
start_agent "$console" NO_INTERVAL_VALIDATION=1 -- -c "$work/config" -l "$work/logs" -r "$seconds"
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
