#!/usr/bin/env bash
# Installs the agent on this machine and registers it as a systemd service.
# Needs root: it writes below the install prefix (PREFIX, default /usr/local),
# the configuration directory /var/lib/orbel/collector and the unit folder
# /etc/systemd/system (ORBEL_SYSTEMD_UNIT_DIR to write the unit elsewhere).
# Running it again updates the program and leaves an existing unit alone.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
    echo "scripts/install.sh needs root (try: sudo scripts/install.sh)" >&2
    exit 1
fi

build_dir="${BUILD_DIR:-build}"
prefix="${PREFIX:-/usr/local}"
unit="${ORBEL_SYSTEMD_UNIT_DIR:-/etc/systemd/system}/orbel-collector.service"

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    scripts/install-deps.sh
    cmake -S . -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" --target orbel-collector
cmake --install "$build_dir" --prefix "$prefix"

if [[ -e "$unit" ]]; then
    echo "$unit already exists; kept (remove it and run this again to write it anew)."
else
    # -e shows the installation's log lines here as well as in the log file.
    "$prefix/bin/orbel-collector" --install -e -c /var/lib/orbel/collector
fi

cat <<TEXT

Next: put the ZooKeeper connection string into /var/lib/orbel/collector/zookeeper.properties
(ZooKeeperConnectionString=host:port), then start the service:
    systemctl enable --now orbel-collector
    systemctl status orbel-collector
TEXT
