#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [OUTDIR] writes
# OUTDIR/orbel-collector_<version>_<arch>.deb (OUTDIR defaults to dist/) and
# prints its path as the last line. The version is CMakeLists.txt's unless
# ORBEL_PACKAGE_VERSION gives another (an upgrade test needs a higher one).
#
# The build runs in a copy of the tree below .cache/package/, so neither the
# sources nor build/ are touched. It installs what it needs with apt when
# missing (root or sudo) and fails when lintian reports an error.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

outdir=${1:-dist}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

version=${ORBEL_PACKAGE_VERSION:-$(sed -n 's/^project(orbel-collector VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)}
if [[ ! $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
    echo "package: no usable version (CMakeLists.txt project() or ORBEL_PACKAGE_VERSION): '$version'" >&2
    exit 1
fi

run_as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "package: need root (or sudo) for: $*" >&2
        exit 1
    fi
}

apt_lists_fresh() {
    [[ -n $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1) ]]
}

# The packaging tools, then whatever debian/control's Build-Depends still lacks.
tools=(dpkg-dev debhelper lintian ccache)
missing=()
for package in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
export DEBIAN_FRONTEND=noninteractive
if [[ ${#missing[@]} -gt 0 ]]; then
    apt_lists_fresh || run_as_root apt-get update -q
    echo "package: installing ${missing[*]}" >&2
    run_as_root apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    build_depends=$(awk '/^Build-Depends:/ { f = 1; sub(/^Build-Depends:/, ""); print; next }
                         f && /^[ \t]/ { print; next } { f = 0 }' debian/control | tr -s ' \t\n' ' ')
    apt_lists_fresh || run_as_root apt-get update -q
    echo "package: installing build dependencies" >&2
    run_as_root apt-get satisfy -y -q --no-install-recommends "${build_depends%, }" >&2
    dpkg-checkbuilddeps >&2
fi

# A fresh copy of the tree as git sees it (tracked and new files, not ignored
# ones), so local changes are packaged and build products are not.
stage=$repo/.cache/package
src=$stage/orbel-collector
rm -rf "$stage"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard --deduplicate |
    while IFS= read -r -d '' file; do
        [[ -e $file || -L $file ]] && printf '%s\0' "$file"
    done |
    tar --null -T - -cf - | tar -xf - -C "$src"

maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
# The last commit's date keeps the package's timestamps reproducible.
date=$(git log -1 --format=%cD 2>/dev/null || true)
[[ -n $date ]] || date=$(date -R)
revision=$(git describe --always --dirty 2>/dev/null || echo unknown)
cat >"$src/debian/changelog" <<EOF
orbel-collector ($version) unstable; urgency=medium

  * Built from revision $revision.

 -- $maintainer  $date
EOF

# Paths below the stage directory reach ccache relative to the build folder,
# so builds from other worktrees or stage paths share its entries.
export CCACHE_BASEDIR=$stage
# debhelper gives the build a HOME of its own, which would hide the cache.
CCACHE_DIR=$(ccache -k cache_dir)
export CCACHE_DIR
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
started=$SECONDS
(cd "$src" && dpkg-buildpackage -b -us -uc) >"$stage/build.log" 2>&1 || {
    tail -n 60 "$stage/build.log" >&2
    echo "package: dpkg-buildpackage failed; the whole log is $stage/build.log" >&2
    exit 1
}
echo "package: built in $((SECONDS - started)) s (log: $stage/build.log)" >&2

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=orbel-collector_${version}_${arch}.deb
if [[ ! -f $stage/$deb ]]; then
    echo "package: $stage/$deb was not built" >&2
    exit 1
fi

# Errors fail the build; warnings and notes are shown.
lintian_options=(--fail-on error --display-info)
if [[ $(id -u) -eq 0 ]]; then
    lintian_options+=(--allow-root)
fi
if ! lintian "${lintian_options[@]}" "$stage/$deb" >&2; then
    echo "package: lintian reports errors for $deb" >&2
    exit 1
fi

mv -f "$stage/$deb" "$outdir/$deb"
echo "$outdir/$deb"
