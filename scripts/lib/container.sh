# shellcheck shell=bash
# A throwaway Debian 12 system container booted with systemd as its init, for
# scripts/service-test.sh. Sourced, not run; uses say and fail of servers.sh.
#
# The root file system is made once with debootstrap and kept in the cache
# folder; each run boots an overlay on top of it, so runs never see each
# other's state. The container shares the host's network (no private
# network), so servers on the host's 127.0.0.1 are reachable from it.
# Nothing is registered with a machine manager (the host may have none).

: "${work:?}"
cache_root=${SERVICE_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orbel-collector}
rootfs=$cache_root/rootfs-bookworm
apt_archives=$cache_root/apt-archives
debian_mirror=${SERVICE_TEST_MIRROR:-http://deb.debian.org/debian}

nspawn_pid=""
leader=""
container_root=""
container_mounted=0

# Installs the host programs the container needs, once.
install_container_tools() {
  local package missing=()
  for package in systemd-container debootstrap; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# The apt sources of the container: Debian 12 with its updates and security
# fixes, as a user's machine has them.
write_apt_sources() {
  local root=$1 security=${debian_mirror%/debian}/debian-security
  rm -f "$root/etc/apt/sources.list"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $debian_mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# Makes the cached root file system when it is missing, and refreshes its
# package lists when they are older than a day.
ensure_rootfs() {
  mkdir -p "$cache_root" "$apt_archives/partial"
  if [ ! -x "$rootfs/lib/systemd/systemd" ]; then
    local fresh=$rootfs.new
    rm -rf "$fresh"
    say "making the Debian 12 root file system in $rootfs (debootstrap, once)"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$fresh" "$debian_mirror" \
      >"$work/debootstrap.log" 2>&1 || fail "debootstrap failed; see $work/debootstrap.log"
    write_apt_sources "$fresh"
    # The image's own settings: no log in on its console, a fixed machine id
    # is made at each boot from an empty file.
    : >"$fresh/etc/machine-id"
    chroot "$fresh" systemctl mask console-getty.service getty@.service >/dev/null 2>&1 || true
    chroot "$fresh" apt-get update -q >"$work/apt-update.log" 2>&1 ||
      fail "apt-get update in the root file system failed; see $work/apt-update.log"
    mv "$fresh" "$rootfs"
  elif [ -z "$(find "$rootfs/var/lib/apt/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
    say "refreshing the package lists of $rootfs"
    cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
    chroot "$rootfs" apt-get update -q >"$work/apt-update.log" 2>&1 ||
      fail "apt-get update in the root file system failed; see $work/apt-update.log"
  fi
}

# What systemd-nspawn needs on a host whose init is not systemd: a tmpfs for
# its state and the "inaccessible" nodes it mounts over hidden paths.
prepare_nspawn_host() {
  mkdir -p /run/systemd/nspawn /run/systemd/inaccessible
  if ! mountpoint -q /run/systemd/nspawn; then
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn
  fi
  local dir=/run/systemd/inaccessible
  [ -e "$dir/reg" ] || touch "$dir/reg"
  [ -e "$dir/dir" ] || mkdir "$dir/dir"
  [ -e "$dir/fifo" ] || mkfifo "$dir/fifo"
  [ -e "$dir/sock" ] || python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/sock"
  [ -e "$dir/chr" ] || mknod "$dir/chr" c 0 0
  [ -e "$dir/blk" ] || mknod "$dir/blk" b 0 0
  chmod 000 "$dir/reg" "$dir/dir" "$dir/fifo" "$dir/sock" "$dir/chr" "$dir/blk"
}

# boot_container NAME: mounts an overlay of the cached root file system below
# $work/container and boots it; sets nspawn_pid, leader (the container's
# PID 1 as the host sees it) and container_root.
boot_container() {
  local name=$1 base=$work/container
  mkdir -p "$base/upper" "$base/work" "$base/root"
  mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$base/upper,workdir=$base/work" "$base/root"
  container_mounted=1
  container_root=$base/root
  printf '%s\n' "$name" >"$container_root/etc/hostname"
  systemd-nspawn --quiet --boot --register=no --keep-unit --console=passive \
    --machine="$name" --directory="$container_root" --resolv-conf=copy-host \
    --bind="$apt_archives:/var/cache/apt/archives" \
    </dev/null >"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  local child
  for _ in $(seq 1 300); do
    for child in $(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null); do
      if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
        leader=$child
        break 2
      fi
    done
    is_running "$nspawn_pid" || fail "systemd-nspawn ended; see $work/nspawn.log"
    sleep 0.1
  done
  [ -n "$leader" ] || fail "the container's init did not start; see $work/nspawn.log"
  # Until its manager listens, systemctl in the container fails at once.
  local state=""
  for _ in $(seq 1 450); do
    state=$(ct systemctl is-system-running 2>/dev/null || true)
    case "$state" in
      running | degraded | maintenance | stopping) break ;;
    esac
    is_running "$nspawn_pid" || fail "systemd-nspawn ended; see $work/nspawn.log"
    sleep 0.2
  done
  case "$state" in
    running) ;;
    degraded) say "the container booted degraded: $(ct systemctl --failed --no-legend --plain | awk '{print $1}' | tr '\n' ' ')" ;;
    *) fail "the container did not boot (state '$state'); see $work/nspawn.log" ;;
  esac
}

# ct COMMAND...: runs COMMAND in the booted container (all its namespaces),
# with a clean environment.
ct() {
  nsenter --target "$leader" --all -- /usr/bin/env -i -C / \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= \
    SYSTEMD_COLORS=0 "$@"
}

# Powers the container off (nspawn turns TERM into a shutdown of the
# container's systemd), kills it when that takes too long, and unmounts.
stop_container() {
  if [ -n "$nspawn_pid" ]; then
    stop_pid "$nspawn_pid" 30
    nspawn_pid=""
    leader=""
  fi
  if [ "$container_mounted" -eq 1 ]; then
    umount "$container_root" 2>/dev/null || umount -l "$container_root" 2>/dev/null || true
    container_mounted=0
  fi
}
