#!/usr/bin/env bash
# quillon as a host meets it: installed into a prefix of its own, then used
# through its CMake package, its pkg-config file, and by the example host.
#   package_test.sh package BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
#   package_test.sh example BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
#   package_test.sh metrics BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
set -euo pipefail

mode=$1 build=$2 source=$3 cxx=$4 cxx_flags=$5 linker_flags=$6 service=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-package.XXXXXX")
service_pids=()
cleanup() {
  for pid in "${service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# build_against_prefix SOURCE BUILD [CMAKE_OPTION]...: configures and builds a
# separate CMake project against the installed package.
build_against_prefix() {
  local source_dir=$1 build_dir=$2
  shift 2
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@" >"$build_dir.log"
  cmake --build "$build_dir" >>"$build_dir.log"
}

check_installed_tree() {
  local stray
  stray=$(cd "$prefix" && find . -type f \( -name 'main.cpp.o' -o -iname '*test*' -o \
    -iname '*service*' \) ! -path './lib/quillon/objects/main.cpp.o')
  if [ -n "$stray" ]; then
    echo "files a host has no use for: $stray" >&2
    return 1
  fi
  (cd "$prefix" && find . -type f | sort)
}

# start_service SCHEME LOG [OPTION]...: starts the reference service on a free
# port and sets url to its check URL. The service dies with this script,
# however the script ends.
start_service() {
  local scheme=$1 log=$2
  shift 2
  setpriv --pdeathsig KILL -- "$service" --port 0 "$@" >"$log" 2>&1 &
  service_pids+=($!)
  url=
  for _ in $(seq 1 100); do
    url=$(sed -n "s/.*listening on \($scheme:[^ ]*\).*/\1/p" "$log")
    [ -n "$url" ] && return
    sleep 0.1
  done
  cat "$log" >&2
  exit 1
}

# check_summary OUTPUT: the example's snapshot line counts as many verdicts as
# the example got good and bad lines back, and at least one probe.
check_summary() {
  local judged counted
  judged=$(sed -n 's/^quillon [^ ]*: [0-9]* lines, \([0-9]*\) good, \([0-9]*\) bad, .*/\1 + \2/p' "$1")
  counted=$(sed -n 's/^snapshot: \(.*, \)\{0,1\}verdict \([0-9]*\)[,;].*/\2/p' "$1")
  if [ -z "$judged" ] || [ -z "$counted" ] || [ "$((judged))" -ne "$counted" ] ||
    ! grep -q '^snapshot: .*; retries [0-9]*, probes [1-9]' "$1"; then
    echo "the snapshot line does not agree with the verdicts back ($judged, $counted)" >&2
    return 1
  fi
}

# check_metrics SCRAPE: every family the example exposes is there with its
# type and a value, every outcome but pending has its series, and by the end
# lines have been counted and the service is available.
check_metrics() {
  local scrape=$1 family name type failed=0
  for family in quillon_lines_queued:gauge quillon_lines_waiting_for_resources:gauge \
    quillon_transfers_in_flight:gauge quillon_lines_awaiting_retry:gauge \
    quillon_connections_open:gauge quillon_connections_idle:gauge \
    quillon_service_available:gauge quillon_lines_total:counter quillon_retries_total:counter \
    quillon_probes_total:counter quillon_connections_opened_total:counter \
    quillon_connections_reused_total:counter quillon_cache_hits_total:counter \
    quillon_cache_misses_total:counter quillon_cache_evictions_total:counter \
    quillon_cache_entries:gauge quillon_cache_bytes:gauge quillon_lines_coalesced_total:counter \
    quillon_lines_waiting_for_same_text:gauge quillon_latency_p50_seconds:gauge \
    quillon_latency_p99_seconds:gauge quillon_latency_max_seconds:gauge; do
    name=${family%%:*} type=${family#*:}
    if ! grep -qx "# TYPE $name $type" "$scrape" ||
      ! grep -Eq "^$name(\{[^}]*\})? [0-9][0-9.e+-]*\$" "$scrape"; then
      echo "metrics: no $type $name with a value" >&2
      failed=1
    fi
  done
  if [ "$(grep -c '^quillon_lines_total{outcome="[a-z_]*"} ' "$scrape")" -ne 11 ]; then
    echo "metrics: not one quillon_lines_total series for each of the eleven outcomes" >&2
    failed=1
  fi
  if ! awk '$1 == "quillon_lines_total{outcome=\"verdict\"}" && $2 > 0 { found = 1 }
      END { exit !found }' "$scrape"; then
    echo "metrics: no verdicts counted by the end" >&2
    failed=1
  fi
  if ! grep -qx 'quillon_service_available 1' "$scrape"; then
    echo "metrics: the service is not shown as available" >&2
    failed=1
  fi
  if ! awk '{ value[$1] = $2 }
      END { exit !(value["quillon_latency_max_seconds"] > 0 &&
                   value["quillon_latency_p50_seconds"] <= value["quillon_latency_p99_seconds"] &&
                   value["quillon_latency_p99_seconds"] <= value["quillon_latency_max_seconds"]) }' \
    "$scrape"; then
    echo "metrics: no latency, or its percentiles out of order" >&2
    failed=1
  fi
  if [ "$failed" -ne 0 ]; then
    cat "$scrape" >&2
    return 1
  fi
}

case "$mode" in
  package)
    check_installed_tree
    build_against_prefix "$source/test/package/consumer" "$work/consumer"
    "$work/consumer/app"
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quillon)
    echo "pkg-config --cflags --libs quillon: $flags"
    # shellcheck disable=SC2086 # the flags are words
    "$cxx" -std=c++17 $cxx_flags "$source/test/package/consumer/app.cpp" -o "$work/app-pkg" \
      $linker_flags $flags
    "$work/app-pkg"
    ;;
  example)

    build_against_prefix "$source/examples/game_server" "$work/example"
    start_service http "$work/service.log"
    "$work/example/game_server" "$url" 3 | tee "$work/example.out"
    check_summary "$work/example.out"
    # Over https, with a private CA the example is told of.
    mkdir "$work/certificates"
    "$source/test/service/make-test-certificates" "$work/certificates"
    start_service https "$work/https-service.log" \
      --certificate "$work/certificates/service.crt" --key "$work/certificates/service.key"
    "$work/example/game_server" --ca-file "$work/certificates/ca.crt" "$url" 1 |
      tee "$work/example-https.out"
    check_summary "$work/example-https.out"
    ;;
  metrics)
    # The example with Prometheus on, scraped on a port the kernel gave a
    # moment before while it runs; the last scrape it answered is checked.
    build_against_prefix "$source/examples/game_server" "$work/metrics" -DGAME_SERVER_PROMETHEUS=ON
    start_service http "$work/service.log"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    setpriv --pdeathsig KILL -- "$work/metrics/game_server" --metrics "127.0.0.1:$port" "$url" 3 \
      >"$work/metrics.out" 2>&1 &
    example_pid=$!
    service_pids+=("$example_pid")
    scrapes=0
    while kill -0 "$example_pid" 2>/dev/null; do
      if curl -sf --max-time 2 -o "$work/scrape" "http://127.0.0.1:$port/metrics"; then
        mv "$work/scrape" "$work/last-scrape"
        scrapes=$((scrapes + 1))
      fi
      sleep 0.2
    done
    status=0
    wait "$example_pid" || status=$?
    cat "$work/metrics.out"
    if [ "$status" -ne 0 ]; then
      echo "game_server --metrics ended with status $status" >&2
      exit 1
    fi
    check_summary "$work/metrics.out"
    if [ "$scrapes" -eq 0 ]; then
      echo "no scrape of http://127.0.0.1:$port/metrics was answered" >&2
      exit 1
    fi
    echo "$scrapes scrapes answered; the last:"
    grep '^quillon_' "$work/last-scrape"
    check_metrics "$work/last-scrape"
    ;;
  *)
    echo "package_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
