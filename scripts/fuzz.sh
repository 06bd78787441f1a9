#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (Clang, ASan, UBSan) and runs
# each for SECONDS (default 60), or until it has run MAX_RUNS inputs when that
# comes first, from a fresh copy of its seed corpus.
# Crash, leak and timeout inputs go to build-fuzz/fuzz-findings/<target>/.
# Prints per target: seconds run, executions, exec/s, coverage and number of
# findings of this run. MAX_RUNS may also come from FUZZ_MAX_RUNS.
# FUZZ_TARGETS="a b" limits the run to some targets; BUILD_JOBS (default 1)
# sets the build parallelism. Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
max_runs=${2:-${FUZZ_MAX_RUNS:-}}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)) ||
    { [[ -n $max_runs ]] && { ! [[ $max_runs =~ ^[0-9]+$ ]] || ((max_runs < 1)); }; }; then
    echo "usage: $0 [SECONDS [MAX_RUNS]]" >&2
    exit 2
fi
limits=(-max_total_time="$seconds")
if [[ -n $max_runs ]]; then
    limits+=(-runs="$max_runs")
fi
build="build-fuzz"
jobs=${BUILD_JOBS:-1}

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
    sudo=()
    if ((EUID != 0)); then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get install -y --no-install-recommends clang
fi

cmake -S . -B "$build" -G Ninja -DORBEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DORBEL_BUILD_TESTS=OFF -DORBEL_BUILD_BENCHMARKS=OFF --no-warn-unused-cli >/dev/null
cmake --build "$build" -j "$jobs" --target orbel_fuzz

if [[ -n ${FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for seeds in fuzz/corpus/*/; do
        targets+=("$(basename "$seeds")")
    done
fi

findings_root="$build/fuzz-findings"
work_root="$build/fuzz-work"
summary=()
failed=0
for target in "${targets[@]}"; do
    binary="$build/fuzz/fuzz_$target"
    if [[ ! -x $binary ]]; then
        echo "no fuzz target $target" >&2
        exit 2
    fi
    corpus="$work_root/$target/corpus"
    findings="$findings_root/$target"
    rm -rf "${work_root:?}/$target"
    mkdir -p "$corpus" "$findings"
    cp -R "fuzz/corpus/$target/." "$corpus/"
    log="$work_root/$target/fuzz.log"
    # Findings of earlier runs stay; only the ones newer than this mark are counted.
    started="$work_root/$target/started"
    touch "$started"
    echo "== $target: ${seconds}s${max_runs:+ or $max_runs runs}"
    status=0
    begin=$(date +%s)
    # A finding ends the run of that target with a non-zero status; the others still run.
    "$binary" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - begin))
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    # The final stats are missing when a finding ended the run: the last status line counts then.
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    executions=${executions:-$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")}
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    if [[ -z $rate && -n $executions ]] && ((elapsed > 0)); then
        rate=$((executions / elapsed))
    fi
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    crashes=$(find "$findings" -type f -newer "$started" | wc -l)
    if ((status != 0 || crashes != 0)); then
        failed=1
        # The report, the exception text and the project's own frames.
        grep -E 'ERROR: |SUMMARY: |what\(\): | /[^ ]*/(src|fuzz)/' "$log" | grep -v NEW_FUNC | cut -c1-240 | head -n 12 || true
    fi
    summary+=("$(printf '%-24s %7s %12s %8s %8s %8s %8s %6s' "$target" "$elapsed" "${executions:-?}" \
        "${rate:-?}" "${cov:-?}" "${ft:-?}" "$crashes" "$status")")
done

echo
printf '%-24s %7s %12s %8s %8s %8s %8s %6s\n' target seconds executions exec/s cov ft findings exit
printf '%s\n' "${summary[@]}"
echo "logs: $work_root/<target>/fuzz.log, findings: $findings_root/<target>/"
exit "$failed"
