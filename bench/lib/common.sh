# shellcheck shell=bash disable=SC2034 # globals the scripts that source this file read
# The bench's defaults, its options, the build and the TLS files, shared by
# bench/run and every script of bench/sections/; it also brings in the rest
# of bench/lib/. Sourced, never run.

bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_lib/../.." && pwd)
# shellcheck source=bench/lib/processes.sh
source "$bench_lib/processes.sh"
# shellcheck source=bench/lib/remote-link.sh
source "$bench_lib/remote-link.sh"
# shellcheck source=bench/lib/stats.sh
source "$bench_lib/stats.sh"
# shellcheck source=bench/lib/results.sh
source "$bench_lib/results.sh"
# shellcheck source=bench/lib/clients.sh
source "$bench_lib/clients.sh"

# The script's name as its messages give it: bench/run, bench/sections/cache.
me=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
me=${me#"$root/"}

source_dir=$root
build="$root/build-bench"
out="$root/bench/out"
reps=5
duration=120
port_low=24000
port_high=24999
burst_count=10000
small_burst_count=1000
curl_parallel_max=300
wrk_connections=256
wrk_threads=4
wrk_duration=2s
callgrind_reps=3
callgrind_count=1000
memory_reps=3
held_reps=3
one_way_delay_ms=10
debug_libcurl=
soak_duration=600
outage_reps=3
outage_scale=1
pace_reps=3
pace_duration=20
peer_source_dir=
# What each section needs beyond bash and coreutils.
declare -A section_tools=(
  [outages]="cmake curl nginx ss timeout awk openssl"
  [loopback]="cmake curl wrk valgrind callgrind_annotate perf nginx ss timeout awk openssl"
  [remote]="cmake curl nginx ss timeout awk openssl"
  [cache]="cmake curl wrk nginx ss timeout awk openssl python3"
  [scale-out]="cmake curl wrk nginx ss timeout awk openssl python3 setpriv setsid"
  [request-id]="cmake curl valgrind ss timeout awk openssl setpriv"
  [failing]="cmake curl ss timeout awk openssl setpriv"
  [stopped-instance]="cmake curl nginx ss timeout awk openssl python3 setpriv setsid"
  [hostile-http2]="cmake curl timeout awk openssl setpriv"
  [tls]="cmake curl nginx ss timeout awk openssl python3 setpriv setsid"
  [pace]="cmake curl nginx ss timeout awk openssl setpriv"
)
# Set by bench/run for its sections: the tools are checked, the build and the TLS files made.
prepared=0
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
fixed_verdict='{"result-code": 0, "badwords": []}'

# The script's header comment.
usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
}

# Takes one of the options every script knows from the front of the
# arguments; sets `taken` to the number of arguments it used.
take_bench_option() {
  case "$1" in
    --reps) reps=$2; taken=2 ;;
    --duration) duration=$2; taken=2 ;;
    --port) port_low=${2%-*}; port_high=${2#*-}; taken=2 ;;
    --build-dir) build=$2; taken=2 ;;
    --source-dir) source_dir=$2; taken=2 ;;
    --out) out=$(realpath -m "$2"); taken=2 ;;
    --debug-libcurl) debug_libcurl=$2; taken=2 ;;
    --soak-duration) soak_duration=$2; taken=2 ;;
    --outage-reps) outage_reps=$2; taken=2 ;;
    --outage-scale) outage_scale=$2; taken=2 ;;
    --pace-reps) pace_reps=$2; taken=2 ;;
    --pace-duration) pace_duration=$2; taken=2 ;;
    --peer-source-dir) peer_source_dir=$(realpath "$2"); taken=2 ;;
    --prepared) prepared=1; taken=1 ;;
    --help) usage; exit 0 ;;
    *) echo "$me: unknown option $1" >&2; usage >&2; exit 64 ;;
  esac
}

# The programs and files of the build and the service, once the options are known.
set_bench_paths() {
  bench="$build/bench/quillon_bench"
  delay_line="$build/bench/delay_line"
  stray_service="$build/bench/stray_service"
  failing_service="$build/bench/failing_service"
  hostile_http2_service="$build/bench/hostile_http2_service"
  service="$build/service/quillon-filter-service"
  words="$root/service/default-words.txt"
  bad_word=$(grep -v -e '^#' -e '^[[:space:]]*$' "$words" | head -n 1)
  # Not "tls": that is the TLS section's own folder.
  tls_dir="$out/tls-files"
  system_bundle=/etc/ssl/certs/ca-certificates.crt
}

check_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$me: $tool is missing; run scripts/install-deps first" >&2
      exit 1
    fi
  done
  if [ ! -f "$echo_module" ]; then
    echo "$me: nginx's echo module is missing; run scripts/install-deps first" >&2
    exit 1
  fi
  if ! grep -q 'add_subdirectory(bench)' "$source_dir/CMakeLists.txt"; then
    echo "$me: $source_dir/CMakeLists.txt does not build bench/ (add_subdirectory(bench))" >&2
    exit 1
  fi
}

build_bench() {
  echo "== Building (Release) in $build"
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_BENCH=ON -DQUILLON_BUILD_SERVICE=ON \
    >"$out/cmake.log"
  cmake --build "$build" --target quillon_bench delay_line stray_service failing_service \
    hostile_http2_service \
    quillon-filter-service \
    --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >>"$out/cmake.log"
}

# A throwaway CA and nginx's certificate for 127.0.0.1 and the remote address.
# "system" trust is Debian's whole CA bundle with that CA added, given as
# CURL_CA_BUNDLE, which quillon and curl read as the system's store: the
# cost of the store a host has, without touching this machine's.
make_tls_files() {
  rm -rf "$tls_dir"
  mkdir -p "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=quillon bench CA" -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=quillon bench" \
    -keyout "$tls_dir/service.key" -out "$tls_dir/service.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,IP:10.77.0.2\n' >"$tls_dir/service.ext"
  openssl x509 -req -in "$tls_dir/service.csr" -CA "$tls_dir/ca.crt" -CAkey "$tls_dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls_dir/service.ext" -out "$tls_dir/service.crt" 2>/dev/null
  if [ ! -f "$system_bundle" ]; then
    echo "$me: $system_bundle is missing (Debian's ca-certificates)" >&2
    exit 1
  fi
  cat "$system_bundle" "$tls_dir/ca.crt" >"$tls_dir/system-bundle.pem"
}

# The deadline of the defaults in the outages, scaled with them: the
# component's own unless --outage-scale is not 1.
set_scaled_deadline() {
  outage_deadline_ms=$(awk -v f="$outage_scale" 'BEGIN { printf "%.0f", 30000 * f }')
  default_deadline_args=()
  [ "$outage_deadline_ms" != 30000 ] && default_deadline_args=(--deadline-ms "$outage_deadline_ms")
  return 0
}

# After the options: the paths, and unless bench/run has done it, the tools
# checked, the build and the TLS files.
prepare_bench() {
  set_bench_paths
  # Every client talks to its service directly, whatever proxy the caller's environment names.
  unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  if [ "$prepared" = 0 ]; then
    check_tools "$@"
    mkdir -p "$out"
    build_bench
    make_tls_files
  fi
  system_ca_count=$(grep -c 'BEGIN CERTIFICATE' "$tls_dir/system-bundle.pem")
}
