# shellcheck shell=bash
# The local servers of scripts/demo.sh, bench/agent-cost.sh and scripts/soak.sh:
# a ZooKeeper server and a Kafka peer on 127.0.0.1, the agent's tree seeded in
# ZooKeeper, and the agent started with cloud metadata pointed at a dead
# loopback port. Sourced, not run.
#
# Before sourcing, set
#   script_name   prefix of messages ("demo", ...)
#   build_dir     absolute build directory
# then call servers_init. Every process started through these functions is
# stopped, by its PID, when the script exits.

: "${script_name:?}" "${build_dir:?}"
tools="$build_dir/tools"
# The launcher copied into the build; a script may point this elsewhere.
zookeeper_launcher="$tools/orbel-zookeeper"
metadata_endpoint=127.0.0.1:9
znode_root=/orbel_master_v2

# Processes this script started; cleanup stops exactly these.
collector_pid=""
kafka_pid=""
zookeeper_pid=""
java_pid=""
# Further helpers (a relay, ...), stopped before the servers.
helper_pids=()
# Options of every start of the ZooKeeper launcher.
zookeeper_options=()

say() { printf '%s\n' "$*"; }

fail() {
  say "$script_name: $*" >&2
  exit 1
}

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

# Stops the ZooKeeper launcher, which stops its java server itself; the java
# PID is the fallback for a launcher that could not.
stop_zookeeper() {
  stop_pid "$zookeeper_pid" 30
  zookeeper_pid=""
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
  java_pid=""
}

cleaned=0
# shellcheck disable=SC2317  # runs from the EXIT trap
cleanup() {
  [ "$cleaned" -eq 1 ] && return 0
  cleaned=1
  trap '' INT TERM HUP
  local pid
  stop_pid "$collector_pid" 15
  for pid in "${helper_pids[@]}"; do
    stop_pid "$pid" 10
  done
  stop_pid "$kafka_pid" 10
  stop_zookeeper
}

# Clears ZEM_* overrides, which would point the agent elsewhere than the tree
# seeded here, and installs the traps that stop what the script started.
servers_init() {
  local variable
  for variable in $(compgen -e); do
    case "$variable" in
      ZEM_*) unset "$variable" ;;
    esac
  done
  trap cleanup EXIT
  # shellcheck disable=SC2064  # the name is fixed when the trap is set
  trap "say '$script_name: interrupted'; exit 130" INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Fails unless the agent and the tools are built.
require_programs() {
  local program
  for program in "$build_dir/orbel-collector" "$zookeeper_launcher" "$tools/orbel-kafka-peer" \
    "$tools/orbel-zk-tree" "$tools/orbel-kafka-read"; do
    [ -x "$program" ] || fail "$program is missing; run scripts/build.sh"
  done
}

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

# start_zookeeper OUTPUT: starts the launcher in the background with
# zookeeper_options; await_zookeeper then sets connect and java_pid.
start_zookeeper() {
  local output=$1
  "$zookeeper_launcher" --detached "${zookeeper_options[@]}" </dev/null >"$output" 2>&1 &
  zookeeper_pid=$!
  zookeeper_output=$output
}

await_zookeeper() {
  connect=$(await_line "$zookeeper_output" CONNECT "$zookeeper_pid" 120) ||
    fail "ZooKeeper did not start; see $zookeeper_output"
  java_pid=$(await_line "$zookeeper_output" PID "$zookeeper_pid" 5 || true)
}

# start_kafka OUTPUT TOPIC...: starts the peer with these topics; await_kafka
# then sets bootstrap.
start_kafka() {
  local output=$1 topic arguments=()
  shift
  for topic in "$@"; do
    arguments+=(--topic "$topic")
  done
  "$tools/orbel-kafka-peer" --detached "${arguments[@]}" </dev/null >"$output" 2>&1 &
  kafka_pid=$!
  kafka_output=$output
}

await_kafka() {
  bootstrap=$(await_line "$kafka_output" BOOTSTRAP "$kafka_pid" 30) ||
    fail "the Kafka peer did not start; see $kafka_output"
}

# start_servers WORK TOPIC...: the ZooKeeper server and the Kafka peer, output
# in WORK/zookeeper.out and WORK/kafka-peer.out; sets connect, bootstrap and
# java_pid. Both start at once, since the java server takes longest.
start_servers() {
  local work=$1
  shift
  start_zookeeper "$work/zookeeper.out"
  start_kafka "$work/kafka-peer.out" "$@"
  await_kafka
  await_zookeeper
}

# zk_tree COMMAND...: orbel-zk-tree against the server started here.
zk_tree() { "$tools/orbel-zk-tree" --server "$connect" "$@"; }

# The Kafka node with the peer's address and the node of unassigned agents.
seed_servers() {
  zk_tree set "$znode_root/kafka" "{\"properties\":[{\"name\":\"kafkaConnection\",\"value\":\"$bootstrap\"}]}"
  zk_tree mkdir "$znode_root/configs/unassigned"
}

# assign_configuration GUID NAME DOCUMENT: stores the configuration and points
# the agent's collector node at it.
assign_configuration() {
  zk_tree set "$znode_root/configs/$2" "$3"
  zk_tree set "$znode_root/collectors/$1" "{\"configuration\":\"$znode_root/configs/$2\"}"
}

# write_agent_settings CONFIG_DIR CONNECT GUID: the agent's local settings.
write_agent_settings() {
  mkdir -p "$1"
  printf 'ZooKeeperConnectionString=%s\n' "$2" >"$1/zookeeper.properties"
  printf 'GUID=%s\n' "$3" >"$1/guid.properties"
}

# start_agent CONSOLE ENVIRONMENT... -- ARGUMENT...: starts the agent in the
# background with the given variables (NAME=VALUE) and arguments; sets
# collector_pid. No run may reach a cloud metadata address, so the three
# endpoints always point at the discard port on loopback.
start_agent() {
  local console=$1 environment=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  env "${environment[@]}" ZEM_EC2_METADATA_ENDPOINT="$metadata_endpoint" \
    ZEM_AZURE_METADATA_ENDPOINT="$metadata_endpoint" ZEM_GCE_METADATA_ENDPOINT="$metadata_endpoint" \
    "$build_dir/orbel-collector" "$@" </dev/null >"$console" 2>&1 &
  collector_pid=$!
}
