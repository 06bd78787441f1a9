#!/usr/bin/env bash
# Checks the package's maintainer scripts in a throwaway Debian 12 root, with
# no systemd: install (dependencies through apt), reinstall, upgrade to a
# higher version, remove, purge, install again after a purge, and a purge next
# to another folder in /var/lib/orbel.
#
#   scripts/package-test.sh [DEB HIGHER_DEB]
#
# Without arguments it builds both packages with scripts/package.sh (the
# second with a higher version). Needs root (debootstrap, chroot) and the
# Debian mirror. The base root is made once by debootstrap and kept in
# ~/.cache/orbel-collector/; each run works on a copy, removed at the end
# (KEEP=1 keeps it and prints its path). Exit status 0 when every check passed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
    echo "package-test: needs root (debootstrap and chroot)" >&2
    exit 1
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/orbel-collector
base=$cache/bookworm-root
archives=$cache/apt-archives
mkdir -p "$cache" "$archives"

export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get install -y -q --no-install-recommends debootstrap >&2
fi

in_root() {
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "${@:2}"
}

if [[ ! -d $base ]]; then
    echo "package-test: creating the Debian 12 root $base (a few minutes, once)"
    rm -rf --one-file-system "$base.tmp"
    debootstrap --variant=minbase bookworm "$base.tmp" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 || {
        tail -n 20 "$cache/debootstrap.log" >&2
        exit 1
    }
    mv "$base.tmp" "$base"
fi
cat >"$base/etc/apt/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
# Nothing may start a service in this root.
printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
chmod 0755 "$base/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$base/etc/resolv.conf"
if [[ -z $(find "$base/var/lib/apt/lists" -maxdepth 1 -name '*security*_Packages*' -mmin -1440 | head -n 1) ]]; then
    in_root "$base" apt-get update -q >/dev/null
fi

work=$(mktemp -d /var/tmp/orbel-package-test.XXXXXX)
cleanup() {
    if [[ ${KEEP:-0} == 1 ]]; then
        echo "package-test: kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

if [[ $# -eq 2 ]]; then
    deb1=$1 deb2=$2
elif [[ $# -eq 0 ]]; then
    deb1=$("$repo/scripts/package.sh" "$work/dist" | tail -n 1)
    higher="$(dpkg-deb -f "$deb1" Version)+upgradetest1"
    deb2=$(ORBEL_PACKAGE_VERSION=$higher "$repo/scripts/package.sh" "$work/dist" | tail -n 1)
else
    echo "usage: scripts/package-test.sh [DEB HIGHER_DEB]" >&2
    exit 2
fi
v1=$(dpkg-deb -f "$deb1" Version)
v2=$(dpkg-deb -f "$deb2" Version)
if ! dpkg --compare-versions "$v2" gt "$v1"; then
    echo "package-test: $deb2 ($v2) is not a higher version than $deb1 ($v1)" >&2
    exit 2
fi

root=$work/root
cp -a "$base" "$root"
cp "$deb1" "$root/tmp/first.deb"
cp "$deb2" "$root/tmp/higher.deb"
# Downloaded dependencies are kept between runs.
find "$archives" -maxdepth 1 -name '*.deb' -exec cp -t "$root/var/cache/apt/archives/" {} +

failures=0
check() {
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "  ok   $what"
    else
        echo "  FAIL $what"
        failures=$((failures + 1))
    fi
}
step() {
    echo "== $1"
    shift
    if ! in_root "$root" "$@" >"$work/step.log" 2>&1; then
        cat "$work/step.log"
        echo "  FAIL $*"
        failures=$((failures + 1))
    fi
}

state=/var/lib/orbel/collector
status_is() { [[ $(in_root "$root" dpkg-query -W -f='${Status} ${Version}' orbel-collector 2>/dev/null) == "$1" ]]; }
not_known() { ! in_root "$root" dpkg-query -W orbel-collector; }
exists() { [[ -e $root$1 ]]; }
# Links inside the root point at absolute paths of the root, so they are not followed.
linked() { [[ -L $root$1 && $(readlink "$root$1") == "$2" ]]; }
absent() { [[ ! -e $root$1 && ! -L $root$1 ]]; }
listed() { in_root "$root" dpkg -L orbel-collector | grep -qx "$1"; }
runs() { in_root "$root" /usr/bin/orbel-collector --version; }
user_entry() { in_root "$root" getent passwd orbel-collector; }
user_is_system() {
    IFS=: read -r _ _ uid gid _ home shell <<<"$(user_entry)"
    [[ $uid -lt 1000 && $home == "$state" && $shell == /usr/sbin/nologin ]] &&
        [[ $(in_root "$root" getent group orbel-collector | cut -d: -f3) == "$gid" ]]
}
same_user() { [[ $(user_entry) == "$first_user" ]]; }
state_kept() {
    [[ $(cat "$root$state/guid.properties") == GUID=package-test &&
        $(cat "$root$state/zookeeper.properties") == ZooKeeperConnectionString=127.0.0.1:2181 &&
        -f $root$state/2026_01_01_000.log && -f $root$state/cache/20260101T000000Z.json ]]
}
no_unit_links() { [[ -z $(find "$root/etc/systemd" -name 'orbel-collector*' 2>/dev/null) ]]; }
unit_text() { grep -qx "$1" "$root/lib/systemd/system/orbel-collector.service"; }

step "install $v1 (dependencies through apt)" apt-get install -y -q --no-install-recommends /tmp/first.deb
check "installed, version $v1" status_is "install ok installed $v1"
check "the program runs (--version)" runs
check "system user and group orbel-collector (home $state, nologin)" user_is_system
first_user=$(user_entry || true)
check "/usr/bin/orbel-collector listed by dpkg -L" listed /usr/bin/orbel-collector
check "unit in /lib/systemd/system" listed /lib/systemd/system/orbel-collector.service
check "unit runs /usr/bin/orbel-collector" unit_text 'ExecStart="/usr/bin/orbel-collector" --runAsService'
check "unit runs as orbel-collector" unit_text 'User=orbel-collector'
wants=/etc/systemd/system/multi-user.target.wants/orbel-collector.service
check "unit enabled (multi-user.target.wants link)" linked $wants /lib/systemd/system/orbel-collector.service
check "plugin schemas" listed "$state/plugin/schema/definitionSchema.json"
check "plugin definitions folder" listed "$state/plugin/definitions.d"
check "sample plugin" listed /usr/share/orbel-collector/samples/sample-plugin.sh
check "copyright" listed /usr/share/doc/orbel-collector/copyright
check "changelog" listed /usr/share/doc/orbel-collector/changelog.gz
check "README" listed /usr/share/doc/orbel-collector/README.md.gz
check "manual page" listed /usr/share/man/man8/orbel-collector.8.gz

# What the agent writes while it runs: configuration, GUID, a log, a cache file.
mkdir -p "$root$state/cache"
echo GUID=package-test >"$root$state/guid.properties"
echo ZooKeeperConnectionString=127.0.0.1:2181 >"$root$state/zookeeper.properties"
echo log >"$root$state/2026_01_01_000.log"
echo '{}' >"$root$state/cache/20260101T000000Z.json"

step "reinstall $v1" apt-get install -y -q --reinstall /tmp/first.deb
check "installed, version $v1" status_is "install ok installed $v1"
check "configuration, GUID, log and cache kept" state_kept
check "same user" same_user
check "the program runs" runs

step "upgrade to $v2" apt-get install -y -q --no-install-recommends /tmp/higher.deb
check "installed, version $v2" status_is "install ok installed $v2"
check "configuration, GUID, log and cache kept" state_kept
check "same user" same_user
check "the program runs" runs
check "unit enabled" linked $wants /lib/systemd/system/orbel-collector.service

step "remove" apt-get remove -y -q orbel-collector
check "removed, configuration kept (dpkg status)" status_is "deinstall ok config-files $v2"
check "program gone" absent /usr/bin/orbel-collector
check "unit gone" absent /lib/systemd/system/orbel-collector.service
check "plugin schemas gone" absent "$state/plugin/schema/definitionSchema.json"
check "configuration, GUID, log and cache kept" state_kept
check "user kept" same_user

step "purge" apt-get purge -y -q orbel-collector
check "unknown to dpkg" not_known
check "$state gone" absent "$state"
check "/var/lib/orbel gone (it was empty)" absent /var/lib/orbel
check "no unit links left in /etc/systemd" no_unit_links
check "user kept" same_user

step "install $v1 after the purge" apt-get install -y -q --no-install-recommends /tmp/first.deb
check "installed, version $v1" status_is "install ok installed $v1"
check "the earlier user is taken again" same_user
check "the program runs" runs
mkdir -p "$root/var/lib/orbel/other"
echo kept >"$root/var/lib/orbel/other/file"

step "purge next to /var/lib/orbel/other" apt-get purge -y -q orbel-collector
check "$state gone" absent "$state"
check "/var/lib/orbel/other kept" exists /var/lib/orbel/other/file

find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$archives/" {} +

if [[ $failures -gt 0 ]]; then
    echo "package-test: $failures check(s) FAILED"
    exit 1
fi
echo "package-test: OK"
