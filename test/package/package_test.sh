#!/usr/bin/env bash
# quillon as a host meets it: installed into a prefix of its own, then used
# through its CMake package, its pkg-config file, and by the example host;
# Debug and Release installed side by side; built inside a host's own build
# with add_subdirectory or FetchContent; and a configure that lacks what the
# tests need.
#   package_test.sh MODE BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
# MODE: package, example or metrics (these install BUILD_DIR), configurations,
# subdirectory, fetchcontent or missing (these build quillon from SOURCE_DIR).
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
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "no project version in $source/CMakeLists.txt" >&2
  exit 1
fi

# configure_and_build SOURCE BUILD [CMAKE_OPTION]...: configures and builds a
# CMake project with this suite's compiler and flags; BUILD.log has every
# command line.
configure_and_build() {
  local source_dir=$1 build_dir=$2
  shift 2
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@" >"$build_dir.log"
  cmake --build "$build_dir" -v >>"$build_dir.log"
}

# build_against_prefix SOURCE BUILD [CMAKE_OPTION]...: a separate CMake
# project built against the installed package.
build_against_prefix() {
  configure_and_build "$@" -DCMAKE_PREFIX_PATH="$prefix"
}

# check_app APP: the host program builds, runs, and is of this version.
check_app() {
  local output
  output=$("$1")
  echo "$output"
  if [[ $output != "quillon $version, "* ]]; then
    echo "$1 is not of quillon $version" >&2
    return 1
  fi
}

# hide_test_dependencies: pkg-config sees libcurl, OpenSSL and c-ares alone, and
# find_package none of what the tests, the service and the example need.
without_test_dependencies=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON)
hide_test_dependencies() {
  mkdir "$work/pkgconfig"
  local module
  for module in libcurl libssl libcrypto libcares; do
    ln -s "$(pkg-config --variable=pcfiledir "$module")/$module.pc" "$work/pkgconfig/"
  done
  export PKG_CONFIG_LIBDIR=$work/pkgconfig PKG_CONFIG_PATH=
}

# check_host_build BUILD: quillon inside a host's build with default options
# builds no driver, and the host's install holds the host's program alone.
check_host_build() {
  local build_dir=$1 driver installed
  driver=$(find "$build_dir" -type f -name quillon)
  if [ -n "$driver" ]; then
    echo "a host's build made the driver: $driver" >&2
    return 1
  fi
  cmake --install "$build_dir" --prefix "$prefix" >"$build_dir-install.log"
  installed=$(cd "$prefix" && find . ! -type d | sort)
  if [ "$installed" != ./bin/host_app ]; then
    echo "the host's install holds more than its program:" >&2
    echo "$installed" >&2
    return 1
  fi
  check_app "$prefix/bin/host_app"
}

# check_installed_tree LIBRARY: the install of a top-level build holds the
# library of its configuration, the driver and its three objects, and nothing
# a host has no use for.
check_installed_tree() {
  local library=$1 stray missing=0 file
  stray=$(cd "$prefix" && find . -type f \( -name 'main.cpp.o' -o -iname '*test*' -o \
    -iname '*service*' \) ! -path './lib/quillon/objects/main.cpp.o')
  if [ -n "$stray" ]; then
    echo "files a host has no use for: $stray" >&2
    return 1
  fi
  for file in "lib/$library" bin/quillon lib/pkgconfig/quillon.pc lib/cmake/quillon/quillonConfig.cmake \
    lib/quillon/objects/{ChatFilterThread,ChatFilter,main}.cpp.o; do
    if [ ! -f "$prefix/$file" ]; then
      echo "the install lacks $file" >&2
      missing=1
    fi
  done
  (cd "$prefix" && find . -type f | sort)
  return "$missing"
}

# start_service SCHEME LOG [OPTION]...: starts the reference service on a free
# port and sets url to its check URL. The service dies with this script,
# however the script ends.
start_service() {
  local scheme=$1 log=$2
  shift 2
  # Made here, since the background job may open it only after the first read below.
  : >"$log"
  setpriv --pdeathsig KILL -- "$service" --port 0 "$@" >>"$log" 2>&1 &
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
  package | example | metrics)
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    ;;
esac

case "$mode" in
  package)
    library=libquillon.a
    if grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt"; then
      library=libquillond.a
    fi
    check_installed_tree "$library"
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
  configurations)
    # Release, then Debug into the same prefix, each configured and built
    # without any test dependency; a host's build links the library of its
    # configuration, or a release one when the prefix lacks it.
    hide_test_dependencies
    for config in Release Debug; do
      configure_and_build "$source" "$work/quillon-$config" -DCMAKE_BUILD_TYPE="$config" \
        -DQUILLON_BUILD_TESTS=OFF "${without_test_dependencies[@]}"
      cmake --install "$work/quillon-$config" --prefix "$prefix" >"$work/install-$config.log"
    done
    for case in Debug:libquillond.a:libquillon.a Release:libquillon.a:libquillond.a \
      RelWithDebInfo:libquillon.a:libquillond.a; do
      IFS=: read -r config wanted other <<<"$case"
      build_against_prefix "$source/test/package/consumer" "$work/consumer-$config" \
        -DCMAKE_BUILD_TYPE="$config"
      link_line=$(grep -F -- "-o app " "$work/consumer-$config.log")
      echo "$config: $link_line"
      if [[ $link_line != *" $prefix/lib/$wanted "* ]] || [[ $link_line == *"/$other "* ]]; then
        echo "a $config host does not link $wanted alone" >&2
        exit 1
      fi
      check_app "$work/consumer-$config/app"
    done
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs quillon)
    echo "pkg-config --libs quillon: $flags"
    if [[ " $flags " != *" -lquillon "* ]]; then
      echo "pkg-config does not hand out the release library" >&2
      exit 1
    fi
    ;;
  subdirectory)
    configure_and_build "$source/test/package/host" "$work/host" -DQUILLON_SOURCE_DIR="$source"
    check_host_build "$work/host"
    ;;
  fetchcontent)
    if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" != "$(cd "$source" && pwd -P)" ] ||
      ! commit=$(git -C "$source" rev-parse --verify -q HEAD); then
      echo "SKIP: $source is not a git checkout, so there is no commit to fetch"
      exit 77
    fi
    configure_and_build "$source/test/package/host" "$work/host" -DQUILLON_GIT_REPOSITORY="$source" \
      -DQUILLON_GIT_TAG="$commit"
    check_host_build "$work/host"
    ;;
  missing)
    # Each test dependency hidden in turn: the configure stops and says what
    # is missing and how to get it.
    for case in "GTest:-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON" \
      "Boost:-DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON" "cpp-httplib:"; do
      what=${case%%:*} option=${case#*:}
      (
        if [ -z "$option" ]; then
          hide_test_dependencies
        fi
        cmake -S "$source" -B "$work/missing-$what" -DCMAKE_CXX_COMPILER="$cxx" ${option:+"$option"} \
          >"$work/missing-$what.log" 2>&1
      ) && status=0 || status=$?
      # The first error, so that one find line's own error is not hidden
      # by a later line's message.
      message=$(awk '/^CMake Error/ { found = 1 } found && /^$/ { exit } found' \
        "$work/missing-$what.log" | tr -s ' \n' ' ')
      if [ "$status" -eq 0 ] || [[ $message != *"Missing "*"$what"*"Run scripts/install-deps"* ]]; then
        cat "$work/missing-$what.log" >&2
        echo "a configure without $what does not say to run scripts/install-deps" >&2
        exit 1
      fi
      echo "$message"
    done
    ;;
  *)
    echo "package_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
