#!/usr/bin/env bash
# quillon as a host meets it: installed into a prefix of its own, then used
# through its CMake package, its pkg-config file, and by the example host.
#   package_test.sh package BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
#   package_test.sh example BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS SERVICE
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

# Configures and builds a separate CMake project against the installed package.
build_against_prefix() {
  cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >"$2.log"
  cmake --build "$2" >>"$2.log"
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
    "$work/example/game_server" "$url" 3
    # Over https, with a private CA the example is told of.
    mkdir "$work/certificates"
    "$source/test/service/make-test-certificates" "$work/certificates"
    start_service https "$work/https-service.log" \
      --certificate "$work/certificates/service.crt" --key "$work/certificates/service.key"
    "$work/example/game_server" --ca-file "$work/certificates/ca.crt" "$url" 1
    ;;
  *)
    echo "package_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
