#!/usr/bin/env bash
# Installs what is missing and builds the agent and its tests into build/.
# Extra arguments go to CMake (for example -DORBEL_SANITIZE=address).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DORBEL_WERROR=ON "$@" >/dev/null
cmake --build "${BUILD_DIR:-build}"
