#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run
# again: it does nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libboost-log-dev libboost-program-options-dev
  nlohmann-json3-dev libvalijson-dev
  librdkafka-dev
  zookeeper libzookeeper-mt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
}

export DEBIAN_FRONTEND=noninteractive
# Refresh the package lists when they are missing or older than a day.
lists=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1)
if [ -z "$lists" ]; then
  run_as_root apt-get update -q
fi
echo "install-deps: installing ${missing[*]}"
run_as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
