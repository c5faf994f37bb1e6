#!/usr/bin/env bash
# One entry point for newcomers and CI: installs what the build needs on
# Debian, configures, builds and runs.
#   ./qra.sh demo [demo options]   the demo host against the embedded collector
#   ./qra.sh demo --gui            the kit's example editor on your display, against a local collector
#   ./qra.sh test                  build into build/ and run the tests
#   ./qra.sh test-asan             the tests under AddressSanitizer and UBSan (build-asan/)
#   ./qra.sh test-tsan             the threading tests under ThreadSanitizer (build-tsan/)
#   ./qra.sh fuzz [seconds]        each fuzzer for a short fixed time (build-fuzz/)
#   ./qra.sh bench                 the benchmarks (build/)
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ pkg-config qtbase5-dev libqt5sql5-sqlite libqt5sql5-psql libsqlite3-dev postgresql libpq-dev libzstd-dev
          libcurl4-openssl-dev libssl-dev openssl iproute2 util-linux python3 npm libmicrohttpd-dev
          clickhouse-server zookeeper)
# The dashboard's browser test; the other commands do without it.
browser=(chromium fonts-dejavu-core)
jobs=$(nproc 2>/dev/null || echo 2)

setup() {
    local missing=() extra=("$@")
    for p in "${packages[@]}" "${extra[@]}"; do
        # A Node.js from elsewhere brings its own npm (and conflicts with Debian's).
        [ "$p" = npm ] && command -v npm >/dev/null && continue
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_tests() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

command=${1:-test}
[ $# -gt 0 ] && shift

# The kit's example editor (tests/kit/host), built against the kit installed
# into build/kit, reporting to a collector on a loopback port; what arrives
# is in build/kit-editor/records.jsonl.
gui_demo() {
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "qra.sh demo --gui needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
        exit 2
    fi
    cmake --build build -j "$jobs" --target QraPlugin Brevant QraWidgets qra-collector qra-dashboard-web qra-demo >&2
    cmake --install build --prefix build/kit >/dev/null
    cmake -S tests/kit/host -B build/kit-editor -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/kit" >/dev/null
    cmake --build build/kit-editor -j "$jobs" --target qra-kit-editor >&2
    local records=build/kit-editor/records.jsonl port
    coproc collector { exec build/service/qra-collector --port 0 --output "$records" --quiet; }
    read -r _ port <&"${collector[0]}"
    trap 'kill "$collector_PID" 2>/dev/null' EXIT
    echo "Reporting to a collector on 127.0.0.1:$port; what it receives goes to $records" >&2
    BREVANT_UA_URL="http://127.0.0.1:$port/collect" BREVANT_GA4_URL="http://127.0.0.1:$port/g/collect" \
        BREVANT_BIGDATA_URL="http://127.0.0.1:$port/bigdata" build/kit-editor/qra-kit-editor
}

case "$command" in
test)
    setup "${browser[@]}"
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build "$@"
    ;;
test-asan)
    setup "${browser[@]}"
    build build-asan -DCMAKE_BUILD_TYPE=Debug "-DQRA_SANITIZE=address;undefined" -DQRA_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
        run_tests build-asan "$@"
    ;;
test-tsan)
    setup
    build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQRA_SANITIZE=thread -DQRA_BUILD_BENCH=OFF
    # A longer history, so that a report's older access keeps its stack and
    # the suppressions can match it (the e2e tests' blocking queued calls).
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=5 suppressions=$PWD/tests/tsan.supp" \
        run_tests build-tsan -L threads "$@"
    ;;
fuzz)
    setup clang libclang-rt-14-dev
    CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DQRA_BUILD_FUZZERS=ON \
        -DQRA_BUILD_TESTS=OFF -DQRA_BUILD_BENCH=OFF
    seconds=${1:-20}
    for fuzzer in build-fuzz/fuzz/fuzz_*; do
        [ -x "$fuzzer" ] || continue
        name=$(basename "$fuzzer")
        echo "== $name (${seconds}s)"
        # New inputs go to the build folder; the seeds in the tree stay as they are.
        mkdir -p "build-fuzz/corpus/$name"
        inputs=("build-fuzz/corpus/$name" "fuzz/corpus/${name#fuzz_}")
        [ -d "fuzz/regressions/${name#fuzz_}" ] && inputs+=("fuzz/regressions/${name#fuzz_}")
        # Qt 5.15's JSON parser itself leaks on some repeated keys; the
        # target's own code is checked for leaks by tst_fuzzreplay under ASan.
        leaks=()
        [ "$name" = fuzz_collectorjson ] && leaks=(env ASAN_OPTIONS=detect_leaks=0)
        "${leaks[@]}" "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
            -artifact_prefix="build-fuzz/$name-" "${inputs[@]}" >"build-fuzz/$name.log" 2>&1 || {
            tail -50 "build-fuzz/$name.log"
            exit 1
        }
    done
    ;;
bench)
    setup
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRA_BUILD_BENCH=ON
    build/bench/qra-bench "$@"
    ;;
demo)
    setup
    # The build's progress goes to standard error: standard output is the demo's.
    fresh=
    if [ ! -f build/build.ninja ]; then
        fresh=1
        echo "Building the plug-in and the demo in build/ (the first time takes about half a minute)..." >&2
    fi
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    if [ -n "$fresh" ] || [[ $(ninja -C build -n qra-demo 2>&1) != *"no work to do"* ]]; then
        [ -n "$fresh" ] || echo "Building the demo in build/..." >&2
        cmake --build build -j "$jobs" --target qra-demo >&2
    fi
    if [ "${1:-}" = "--gui" ]; then
        gui_demo
        exit
    fi
    # Replaced by the demo, so that Ctrl+C (with --dashboard) reaches it alone.
    exec build/tools/demo/qra-demo "$@"
    ;;
*)
    sed -n '2,10p' "$0"
    exit 2
    ;;
esac
