#!/usr/bin/env bash
# The service test: installs the Debian package with apt in a throwaway
# Debian 12 container booted with systemd, runs the agent as the hardened
# service against a ZooKeeper server and a Kafka peer on the host's loopback,
# and checks how it behaves under systemd (start, journal, stop, restart,
# crash, purge) and that the sandbox costs it no data (against a root run).
#
#   scripts/service-test.sh
#
# Needs root (systemd-nspawn, overlay mounts, apt). Environment:
#   SERVICE_TEST_DEB    the package to test (default: built by scripts/package.sh)
#   SERVICE_TEST_UPGRADE_DEB  a higher version to upgrade to (default: built with
#                       ORBEL_PACKAGE_VERSION=<version>+servicetest1)
#   BUILD_DIR           build folder of the host tools (default build)
#   SERVICE_TEST_CACHE  folder of the cached root file system and downloaded
#                       packages (default ~/.cache/orbel-collector)
#   SERVICE_TEST_KEEP   1 keeps the work folder (default: kept only on failure)
#   SERVICE_TEST_DROPIN_EXTRA  lines added to the test's drop-in of the unit
#                       (for example a weaker sandbox, to see checks fail)
#
# Prints one PASS or FAIL line per check and exits 0 when all pass.
set -euo pipefail
# Read whole before it runs, so editing the file does not upset a running test.
{
cd "$(dirname "$0")/.."
repo=$(pwd)
started_at=$SECONDS

[ "$(id -u)" -eq 0 ] || {
  echo "service-test: needs root (systemd-nspawn, mounts, apt)" >&2
  exit 2
}

build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir="$repo/$build_dir" ;;
esac
script_name=service-test
work=$(mktemp -d "${TMPDIR:-/tmp}/orbel-service-test.XXXXXX")
# shellcheck source=scripts/lib/servers.sh
. "$repo/scripts/lib/servers.sh"
# shellcheck source=scripts/lib/container.sh
. "$repo/scripts/lib/container.sh"
servers_init

failures=0
# shellcheck disable=SC2317  # runs from the EXIT trap
service_cleanup() {
  local status=$?
  stop_container
  cleanup
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] && [ "${SERVICE_TEST_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  else
    say "work folder kept: $work"
  fi
}
trap service_cleanup EXIT

metric_topic=metrics
heartbeat_topic=heartbeats
unit=orbel-collector
state_dir=/var/lib/orbel/collector
root_dir=/var/lib/orbel-root
root_guid=0b5e7d43-9c2a-4f61-8e3d-7a1b2c3d4e5f
python=(python3 "$repo/tests/service/messages.py")

heading() { printf '\n==================== %s (%d s) ====================\n' "$1" $((SECONDS - started_at)); }
check() {
  local name=$1 outcome=$2
  shift 2
  if [ "$outcome" = pass ]; then
    say "PASS $name: $*"
  else
    say "FAIL $name: $*"
    failures=$((failures + 1))
  fi
}
show() { ct systemctl show "$unit" -p "$1" --value; }
journal_since() { ct journalctl -u "$unit" --no-pager -o cat --after-cursor="$1"; }
journal_cursor() { ct journalctl --no-pager -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'; }
read_topic() {
  "$tools/orbel-kafka-read" --bootstrap "$bootstrap" --topic "$1" --idle-ms "${2:-1500}" 2>>"$work/kafka-read.err"
}

# ------------------------------------------------------------------ host side
heading "Host"
scripts/install-deps.sh
install_container_tools
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DORBEL_WERROR=ON >/dev/null
fi
cmake --build "$build_dir" --target orbel-kafka-peer orbel-zk-tree orbel-kafka-read >"$work/tools-build.log" 2>&1 ||
  fail "building the tools failed; see $work/tools-build.log"
for program in "$zookeeper_launcher" "$tools/orbel-kafka-peer" "$tools/orbel-zk-tree" "$tools/orbel-kafka-read"; do
  [ -x "$program" ] || fail "$program is missing"
done

deb=${SERVICE_TEST_DEB:-}
if [ -z "$deb" ]; then
  [ -x scripts/package.sh ] || fail "scripts/package.sh is missing; set SERVICE_TEST_DEB to a package"
  say "building the package (scripts/package.sh)"
  deb=$(scripts/package.sh "$work/dist" 2>"$work/package.log" | tail -n 1) ||
    fail "scripts/package.sh failed; see $work/package.log"
fi
[ -f "$deb" ] || fail "no package at '$deb'"
say "package: $deb"
# A higher version of the same package, for the upgrade.
version=$(dpkg-deb -f "$deb" Version)
upgrade_deb=${SERVICE_TEST_UPGRADE_DEB:-}
if [ -z "$upgrade_deb" ]; then
  say "building version $version+servicetest1 for the upgrade (scripts/package.sh)"
  upgrade_deb=$(ORBEL_PACKAGE_VERSION="$version+servicetest1" scripts/package.sh "$work/dist-upgrade" \
    2>"$work/package-upgrade.log" | tail -n 1) || fail "scripts/package.sh failed; see $work/package-upgrade.log"
fi
[ -f "$upgrade_deb" ] || fail "no upgrade package at '$upgrade_deb'"
upgrade_version=$(dpkg-deb -f "$upgrade_deb" Version)

ensure_rootfs
prepare_nspawn_host

heading "Servers and container"
start_servers "$work" "$metric_topic" "$heartbeat_topic"
say "ZooKeeper: $connect, Kafka: $bootstrap (both on the host's loopback)"
boot_container "orbel-svc-$$"
say "container booted: systemd-nspawn PID $nspawn_pid, init PID $leader, root $container_root"
# shellcheck disable=SC2016  # expanded in the container
say "container: $(ct sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(ct systemctl --version | head -n 1)"

# The test's settings for every run of the unit: ten-second groups, and cloud
# metadata pointed at a dead loopback port, so no run asks a metadata service.
# In place before the package starts the unit for the first time.
dropin=/etc/systemd/system/$unit.service.d
mkdir -p "$container_root$dropin"
metadata_environment="ZEM_EC2_METADATA_ENDPOINT=$metadata_endpoint ZEM_AZURE_METADATA_ENDPOINT=$metadata_endpoint ZEM_GCE_METADATA_ENDPOINT=$metadata_endpoint"
cat >"$container_root$dropin/service-test.conf" <<EOF
[Service]
Environment=NO_INTERVAL_VALIDATION=1 $metadata_environment
EOF
if [ -n "${SERVICE_TEST_DROPIN_EXTRA:-}" ]; then
  printf '%s\n' "$SERVICE_TEST_DROPIN_EXTRA" >>"$container_root$dropin/service-test.conf"
  say "drop-in with SERVICE_TEST_DROPIN_EXTRA:"
  sed 's/^/  /' "$container_root$dropin/service-test.conf"
fi

# ------------------------------------------------------------------ install
heading "Install with apt"
cp "$deb" "$container_root/root/"
cursor_install=$(journal_cursor)
if ! ct apt-get install -y -q --no-install-recommends "/root/$(basename "$deb")" >"$work/apt-install.log" 2>&1; then
  tail -n 30 "$work/apt-install.log"
  fail "apt-get install of the package failed; see $work/apt-install.log"
fi
grep -E '^(Setting up|Unpacking|Get:)' "$work/apt-install.log" | sed 's/^/  /' | head -n 40
say "after install, without a ZooKeeper address: $(ct systemctl is-enabled "$unit" 2>&1 || true)," \
  "$(ct systemctl is-active "$unit" 2>&1 || true)"
say "its journal until now:"
journal_since "$cursor_install" | tail -n 15 | sed 's/^/  | /'

# The agent made its GUID on that first start; an administrator now points it
# at ZooKeeper and assigns it a configuration.
guid=$(ct sh -c "sed -n 's/^GUID=//p' $state_dir/guid.properties" 2>/dev/null || true)
if [ -z "$guid" ]; then
  guid=3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f
  say "no GUID after the first start; writing $guid"
  ct sh -c "printf 'GUID=%s\n' $guid >$state_dir/guid.properties"
fi
say "service GUID: $guid"
# By name, as operators write it: name resolution must work inside the sandbox.
ct sh -c "printf '127.0.0.1 orbel-zk.test\n' >>/etc/hosts"
connect_by_name=${connect/127.0.0.1/orbel-zk.test}
ct sh -c "umask 077; printf 'ZooKeeperConnectionString=%s\n' '$connect_by_name' >$state_dir/zookeeper.properties;
  chown orbel-collector:orbel-collector $state_dir/zookeeper.properties $state_dir/guid.properties"
# The sample plugin, declared as an administrator would.
ct sh -c "cat >$state_dir/plugin/definitions.d/sample.json" <<'JSON'
{"name":"Sample","pluginLocation":"/usr/share/orbel-collector/samples/sample-plugin.sh"}
JSON

configuration() {
  cat <<JSON
{"MetricTopic":"$metric_topic","HeartbeatTopic":"$heartbeat_topic","HeartbeatIntervalSeconds":10,
 "DataBuffer":{"enabled":$1,"max_size_mb":20},
 "MetricGroups":[
 {"GroupName":"System_Properties","CollectionIntervalMS":10000},
 {"GroupName":"Disk_Inventory","CollectionIntervalMS":10000},
 {"GroupName":"CPU","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Memory","CollectionIntervalMS":10000},
 {"GroupName":"Disk_IO","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Disk_Space","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Network_IO","CollectionIntervalMS":10000,"byResource":"true"},
 {"GroupName":"Kernel_Queue","CollectionIntervalMS":10000},
 {"GroupName":"Process_Data","CollectionIntervalMS":10000,"Config":"all","FullCmd":"true","Workloads":"User"},
 {"GroupName":"Plugin","CollectionIntervalMS":10000}]}
JSON
}
seed_servers
assign_configuration "$guid" hardened "$(configuration true)"
# The root run keeps no data buffer: the buffer folder is the same for both.
assign_configuration "$root_guid" root "$(configuration false)"

# ------------------------------------------------------------------ a, c, g
heading "Start"
ct systemctl stop "$unit"
cursor_start=$(journal_cursor)
start_ms=$(date +%s%3N)
ct systemctl start "$unit" || true
start_ms=$(($(date +%s%3N) - start_ms))
start_seconds=$((start_ms / 1000)).$(printf '%03d' $((start_ms % 1000)))
state_after_start=$(ct systemctl show "$unit" -p ActiveState -p SubState -p ExecMainPID -p Type | tr '\n' ' ')
say "systemctl start returned after $start_seconds s: $state_after_start"
main_pid=$(show MainPID)
# Type=notify: systemd holds the unit in "activating" until the agent's
# READY=1, which carries the status text "Running"; nothing else sets it.
status_text=$(show StatusText)
if [[ "$state_after_start" == *"ActiveState=active"* && "$state_after_start" == *"SubState=running"* &&
  "$state_after_start" == *"Type=notify"* && "$main_pid" -gt 0 && "$status_text" == "Running" ]]; then
  check a pass "Type=notify, active/running with MainPID $main_pid once the agent reported READY=1 (status \"$status_text\")"
else
  check a fail "after start: $state_after_start StatusText=$status_text"
fi

heading "Sandbox as applied"
ct systemctl show "$unit" -p User -p Group -p AmbientCapabilities -p CapabilityBoundingSet -p NoNewPrivileges \
  -p ProtectSystem -p ProtectHome -p PrivateTmp -p PrivateDevices -p RestrictAddressFamilies -p SystemCallArchitectures |
  sed 's/^/  /'
status=$(ct cat "/proc/$main_pid/status")
say "  /proc/$main_pid/status: $(printf '%s\n' "$status" | grep -E '^(Uid|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' | tr -s '\t ' ' ' | tr '\n' ';')"
capeff=$(printf '%s\n' "$status" | awk '/^CapEff:/ {print $2}')
# CAP_DAC_READ_SEARCH is bit 2 and CAP_SYS_PTRACE bit 19: exactly 0x80004.
sandbox_ok=1
sandbox_notes=()
[ "$(show User)" = orbel-collector ] || { sandbox_ok=0; sandbox_notes+=("User=$(show User)"); }
[ "$(printf '%s\n' "$status" | awk '/^Uid:/ {print $3}')" != 0 ] || { sandbox_ok=0; sandbox_notes+=("runs as uid 0"); }
[ "$capeff" = 0000000000080004 ] || { sandbox_ok=0; sandbox_notes+=("CapEff=$capeff, not cap_dac_read_search+cap_sys_ptrace"); }
printf '%s\n' "$status" | grep -q '^NoNewPrivs:[[:space:]]*1' || { sandbox_ok=0; sandbox_notes+=("NoNewPrivs not 1"); }
printf '%s\n' "$status" | grep -q '^Seccomp:[[:space:]]*2' || { sandbox_ok=0; sandbox_notes+=("no seccomp filter"); }
# The agent's own view of the file system (its mount namespace).
in_agent() { ct nsenter --target "$main_pid" --mount -- "$@"; }
if in_agent sh -c ': >/usr/orbel-write-test' 2>/dev/null; then
  sandbox_ok=0
  sandbox_notes+=("/usr is writable (ProtectSystem)")
fi
if in_agent sh -c ': >/etc/orbel-write-test' 2>/dev/null; then
  sandbox_ok=0
  sandbox_notes+=("/etc is writable (ProtectSystem=strict)")
fi
in_agent sh -c ": >$state_dir/.write-test && rm $state_dir/.write-test" ||
  { sandbox_ok=0; sandbox_notes+=("its state folder is not writable"); }
if [ "$(in_agent stat -c %d:%i /tmp)" = "$(ct stat -c %d:%i /tmp)" ]; then
  sandbox_ok=0
  sandbox_notes+=("/tmp is not private")
fi
agent_dev=$(in_agent ls /dev | tr '\n' ' ')
if in_agent sh -c 'ls /dev | grep -qE "^(vd|sd|nvme|loop)"'; then
  sandbox_ok=0
  sandbox_notes+=("block devices visible in /dev (PrivateDevices)")
fi
say "  /dev as the agent sees it: $agent_dev"
# systemd says so when it cannot apply a setting here (nspawn's limits).
unapplied=$(ct journalctl --no-pager -o cat -b | grep -E "$unit\.service.*(ignor|not supported|unsupported|Failed to)" || true)
if [ -n "$unapplied" ]; then
  sandbox_ok=0
  sandbox_notes+=("systemd could not apply: $(printf '%s\n' "$unapplied" | sort -u | head -n 5 | tr '\n' '|')")
fi
if [ "$sandbox_ok" -eq 1 ]; then
  check sandbox pass "User orbel-collector, CapEff $capeff (dac_read_search, sys_ptrace), NoNewPrivs 1, Seccomp 2, /usr and /etc read-only, /tmp private, no block devices in /dev, no setting refused by systemd"
else
  check sandbox fail "${sandbox_notes[*]}"
fi
ct systemd-analyze security --offline=yes "/lib/systemd/system/$unit.service" >"$work/security.txt" 2>&1 || true
sed 's/^/  /' "$work/security.txt"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.txt" | tail -n 1)
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
  check security pass "systemd-analyze security --offline=yes: exposure $exposure <= 2.5"
else
  check security fail "exposure '${exposure:-unknown}' (must be <= 2.5)"
fi

# ------------------------------------------------------------------ the root run and other users' IO
heading "Root run and other users' processes"
ct mkdir -p "$root_dir/plugin/definitions.d" "$root_dir/logs"
ct cp -r "$state_dir/plugin/schema" "$root_dir/plugin/"
ct cp "$state_dir/plugin/definitions.d/sample.json" "$root_dir/plugin/definitions.d/"
ct sh -c "printf 'ZooKeeperConnectionString=%s\n' '$connect' >$root_dir/zookeeper.properties;
  printf 'GUID=%s\n' $root_guid >$root_dir/guid.properties"
root_environment=(-E NO_INTERVAL_VALIDATION=1)
for variable in $metadata_environment; do
  root_environment+=(-E "$variable")
done
ct systemd-run --quiet --unit=orbel-root -p Type=exec "${root_environment[@]}" \
  /usr/bin/orbel-collector -c "$root_dir" -l "$root_dir/logs"
# Users other than the agent's: two that wrote and read 40 MiB and now sleep
# (their IO totals stay fixed), one that keeps writing. A file, since
# systemd would expand the dollars of a program given on its command line.
cat >"$container_root/usr/local/bin/orbel-io-test" <<'PERL'
#!/usr/bin/perl
use strict;
my $path = "/var/tmp/orbel-io-$$";
open(my $out, ">", $path) or die "$path: $!";
print $out "x" x 1048576 for 1 .. 40;
close $out;
open(my $in, "<", $path) or die "$path: $!";
my $buffer;
while (read($in, $buffer, 1048576)) { }
close $in;
unlink $path;
sleep 600 if ($ARGV[0] // "") eq "steady";
for (1 .. 600) {
    open($out, ">", $path) or die "$path: $!";
    print $out "y" x 1048576;
    close $out;
    sleep 1;
}
PERL
chmod 0755 "$container_root/usr/local/bin/orbel-io-test"
for n in 1 2; do
  ct systemd-run --quiet --unit="orbel-io-$n" -p User=nobody /usr/local/bin/orbel-io-test steady
done
ct systemd-run --quiet --unit=orbel-io-3 -p User=daemon /usr/local/bin/orbel-io-test busy
say "root agent: $(ct systemctl show orbel-root -p ActiveState -p MainPID | tr '\n' ' ')"
# shellcheck disable=SC2016  # expanded in the container
say "other users' processes: $(ct sh -c 'for u in orbel-io-1 orbel-io-2 orbel-io-3; do
  p=$(systemctl show -p MainPID --value $u); printf "%s %s; " "$(stat -c %U /proc/$p)" "$p"; done')"

heading "Journal"
sleep 3
journal_now=$(journal_since "$cursor_start")
agent_lines=$(printf '%s\n' "$journal_now" | grep -cvE '^(Starting|Started|Stopping|Stopped) ' || true)
printf '%s\n' "$journal_now" | head -n 25 | sed 's/^/  | /'
if [ "$agent_lines" -gt 0 ]; then
  check c pass "$agent_lines agent log lines in journalctl -u $unit since the start"
else
  check c fail "no agent log line in journalctl -u $unit (only systemd's own)"
fi

# ------------------------------------------------------------------ b, i
heading "Messages at the Kafka peer"
# Plugin messages about a node of their own carry that node's GUID, which
# each agent keeps in its identifier file.
identifier_aliases() {
  local dir agent
  for dir in "$state_dir=$guid" "$root_dir=$root_guid"; do
    agent=${dir#*=}
    ct sh -c "cat ${dir%%=*}/plugin/identifiers.json 2>/dev/null" |
      grep -oE '[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}' |
      sed "s/\$/=$agent/" || true
  done
}
deadline=$((SECONDS + 240))
aliases=()
while :; do
  mapfile -t aliases < <(identifier_aliases)
  read_topic "$metric_topic" >"$work/metrics.jsonl" || true
  read_topic "$heartbeat_topic" >"$work/heartbeats.jsonl" || true
  if "${python[@]}" ready "$work/metrics.jsonl" "$work/heartbeats.jsonl" "$guid" "$root_guid" "${aliases[@]}" \
    >"$work/ready.txt" 2>&1; then
    break
  fi
  [ "$SECONDS" -lt "$deadline" ] || break
  sleep 10
done
sed 's/^/  /' "$work/ready.txt"
if "${python[@]}" groups "$work/metrics.jsonl" "$work/heartbeats.jsonl" "$guid" "${aliases[@]}" >"$work/groups.txt" 2>&1; then
  check b pass "$(tail -n 1 "$work/groups.txt")"
else
  check b fail "$(tail -n 1 "$work/groups.txt")"
fi
sed '$d' "$work/groups.txt" | sed 's/^/  /'

heading "Hardened run against the root run"
if "${python[@]}" compare "$work/metrics.jsonl" "$guid" "$root_guid" "${aliases[@]}" >"$work/compare.txt" 2>&1; then
  cat "$work/compare.txt"
  check i pass "$(tail -n 1 "$work/compare.txt")"
else
  cat "$work/compare.txt"
  check i fail "$(tail -n 1 "$work/compare.txt")"
fi
ct systemctl stop orbel-root orbel-io-1 orbel-io-2 orbel-io-3 2>/dev/null || true

# ------------------------------------------------------------------ e
heading "SIGKILL"
old_pid=$(show MainPID)
restarts_before=$(show NRestarts)
ct systemctl kill -s KILL "$unit"
new_pid=0
for _ in $(seq 1 100); do
  new_pid=$(show MainPID)
  if [ "$(show ActiveState)" = active ] && [ "$new_pid" -gt 0 ] && [ "$new_pid" != "$old_pid" ]; then
    break
  fi
  sleep 0.2
done
after_kill="$(ct systemctl show "$unit" -p ActiveState -p SubState -p MainPID -p NRestarts | tr '\n' ' ')"
if [ "$(show ActiveState)" = active ] && [ "$new_pid" != "$old_pid" ] && [ "$new_pid" -gt 0 ]; then
  check e pass "killed MainPID $old_pid; systemd started it again: $after_kill(NRestarts was $restarts_before)"
else
  check e fail "after SIGKILL of $old_pid: $after_kill"
fi

# ------------------------------------------------------------------ f
heading "Restart keeps the GUID"
guid_file_before=$(ct sha256sum "$state_dir/guid.properties" | cut -d' ' -f1)
read_topic "$heartbeat_topic" 1000 >"$work/heartbeats.jsonl" || true
heartbeats_before=$("${python[@]}" heartbeats "$work/heartbeats.jsonl" "$guid")
ct systemctl restart "$unit"
restart_pid=$(show MainPID)
guid_file_after=$(ct sha256sum "$state_dir/guid.properties" | cut -d' ' -f1)
heartbeats_after=$heartbeats_before
for _ in $(seq 1 30); do
  sleep 2
  read_topic "$heartbeat_topic" 1000 >"$work/heartbeats.jsonl" || true
  heartbeats_after=$("${python[@]}" heartbeats "$work/heartbeats.jsonl" "$guid")
  [ "$heartbeats_after" -gt "$heartbeats_before" ] && break
done
guid_after=$(ct sh -c "sed -n 's/^GUID=//p' $state_dir/guid.properties")
if [ "$guid_file_before" = "$guid_file_after" ] && [ "$guid_after" = "$guid" ] &&
  [ "$heartbeats_after" -gt "$heartbeats_before" ] && [ "$(show ActiveState)" = active ]; then
  check f pass "guid.properties unchanged ($guid), new MainPID $restart_pid, heartbeats with that GUID $heartbeats_before -> $heartbeats_after"
else
  check f fail "guid.properties $guid_file_before -> $guid_file_after (GUID $guid_after), heartbeats with $guid: $heartbeats_before -> $heartbeats_after"
fi

# ------------------------------------------------------------------ u
heading "Upgrade with apt"
cp "$upgrade_deb" "$container_root/root/"
before_upgrade_pid=$(show MainPID)
if ct apt-get install -y -q --no-install-recommends "/root/$(basename "$upgrade_deb")" >"$work/apt-upgrade.log" 2>&1; then
  installed_version=$(ct dpkg-query -W -f '${Version}' orbel-collector)
  upgrade_pid=$(show MainPID)
  guid_after_upgrade=$(ct sh -c "sed -n 's/^GUID=//p' $state_dir/guid.properties")
  if [ "$installed_version" = "$upgrade_version" ] && [ "$(show ActiveState)" = active ] &&
    [ "$upgrade_pid" != "$before_upgrade_pid" ] && [ "$guid_after_upgrade" = "$guid" ]; then
    check u pass "$version -> $installed_version; the service was restarted (MainPID $before_upgrade_pid -> $upgrade_pid) with GUID $guid"
  else
    check u fail "installed $installed_version (want $upgrade_version), MainPID $before_upgrade_pid -> $upgrade_pid, ActiveState $(show ActiveState), GUID $guid_after_upgrade"
  fi
else
  tail -n 30 "$work/apt-upgrade.log"
  check u fail "apt-get install of $upgrade_version failed; see $work/apt-upgrade.log"
fi

# ------------------------------------------------------------------ d
heading "Stop"
# Give it collected messages in its queue (system properties at once, the
# other groups every 10 s): its first send pass is a minute away.
sleep 12
count_cache_files() { ct sh -c "ls $state_dir/data/ 2>/dev/null | grep -c '^cache_' || true"; }
cache_before=$(count_cache_files)
stop_timeout=$(show TimeoutStopUSec)
stopped_pid=$(show MainPID)
cursor_stop=$(journal_cursor)
stop_started=$SECONDS
ct systemctl stop "$unit"
stop_seconds=$((SECONDS - stop_started))
stop_journal=$(ct journalctl --no-pager -o cat --after-cursor="$cursor_stop")
saved_line=$(printf '%s\n' "$stop_journal" | grep -m 1 'unsent Kafka messages' || true)
cache_files=$(count_cache_files)
result=$(ct systemctl show "$unit" -p Result -p ExecMainCode -p ExecMainStatus -p ActiveState | tr '\n' ' ')
printf '%s\n' "$stop_journal" | grep -v '^$' | tail -n 8 | sed 's/^/  | /'
killed=$(printf '%s\n' "$stop_journal" | grep -iE 'SIGKILL|timed out|Killing' || true)
if [ -n "$saved_line" ] && [ "$cache_files" -gt "$cache_before" ] && [[ "$result" == *"Result=success"* ]] && [ -z "$killed" ]; then
  check d pass "MainPID $stopped_pid stopped in ${stop_seconds} s (TimeoutStopUSec=$stop_timeout), $result; '$saved_line'; cache files in $state_dir/data: $cache_before before, $cache_files after"
else
  check d fail "stop took ${stop_seconds} s (timeout $stop_timeout): $result; saved line '${saved_line:-none}'; cache files $cache_before -> $cache_files; ${killed:+systemd: $killed}"
fi

# ------------------------------------------------------------------ g
heading "Errors in a normal start"
errors=$(journal_since "$cursor_start" | grep -E '\b(Error|ERROR|error|Fatal|FATAL|fatal)\b|Configuration directory error' || true)
priority_errors=$(ct journalctl -u "$unit" --no-pager -o cat -p err --after-cursor="$cursor_start" || true)
if [ -z "$errors" ] && [ -z "$priority_errors" ]; then
  check g pass "no error or fatal line in the journal of the configured runs (from the start in a to the stop in d)"
else
  check g fail "$(printf '%s\n%s\n' "$errors" "$priority_errors" | grep -v '^$' | sort -u | head -n 10 | tr '\n' '|')"
fi

# ------------------------------------------------------------------ h
heading "Purge"
rm -rf "${container_root:?}$dropin"
ct apt-get purge -y -q orbel-collector >"$work/apt-purge.log" 2>&1 || true
grep -E '^(Removing|Purging)' "$work/apt-purge.log" | sed 's/^/  /'
left=()
for path in "$state_dir" /var/lib/orbel /usr/bin/orbel-collector "/lib/systemd/system/$unit.service" \
  "/etc/systemd/system/multi-user.target.wants/$unit.service" /usr/share/orbel-collector /usr/share/doc/orbel-collector; do
  ct test -e "$path" && left+=("$path")
done
listed=$(ct dpkg -L orbel-collector 2>/dev/null || true)
[ -z "$listed" ] || left+=("dpkg -L still lists $(printf '%s\n' "$listed" | wc -l) paths")
load_state=$(show LoadState)
[ "$load_state" = not-found ] || left+=("unit LoadState=$load_state")
user_left=$(ct getent passwd orbel-collector || true)
if [ ${#left[@]} -eq 0 ]; then
  check h pass "nothing left (files, unit, dpkg -L empty, LoadState not-found); system user ${user_left:+kept: $user_left}"
else
  check h fail "left behind: ${left[*]}"
fi

heading "Summary"
say "took $((SECONDS - started_at)) s"
if [ "$failures" -eq 0 ]; then
  say "service-test: all checks passed"
  exit 0
fi
say "service-test: $failures check(s) failed"
exit 1
}
