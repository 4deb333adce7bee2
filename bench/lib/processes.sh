# shellcheck shell=bash disable=SC2034,SC2154 # globals shared with the scripts that source this file
# The processes a bench script starts: nginx, reference services, the
# bench's own runs in the background; free ports, waiting for them to
# answer, and the trap that stops them all. Sourced by bench/lib/common.sh.
# Files go into the calling section's folder, $work.

# Every process the script starts is in here, so none outlives it.
declare -A started_pids=()
namespace_prefix="qb$$"
client_ns=
service_ns=

stop_process() {
  local name=$1
  local pid=${started_pids[$name]:-}
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "started_pids[$name]"
  fi
}

delete_own_namespaces() {
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep "^$namespace_prefix-" || true); do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

cleanup() {
  local name
  for name in "${!started_pids[@]}"; do
    stop_process "$name"
  done
  delete_own_namespaces
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sends SIGNAL to every named process first, then waits for each to end.
end_processes() {
  local signal=$1 name pid
  shift
  for name in "$@"; do
    pid=${started_pids[$name]:-}
    if [ -n "$pid" ]; then
      kill "-$signal" "$pid" 2>/dev/null || true
    fi
  done
  for name in "$@"; do
    pid=${started_pids[$name]:-}
    if [ -n "$pid" ]; then
      wait "$pid" 2>/dev/null || true
    fi
    unset "started_pids[$name]"
  done
}

port_in_use() {
  [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]
}

next_port=
# Sets the named variable to the next port of the range that nothing here listens on.
take_free_port() {
  [ -n "$next_port" ] || next_port=$port_low
  while [ "$next_port" -le "$port_high" ]; do
    local port=$next_port
    next_port=$((next_port + 1))
    if ! port_in_use "$port"; then
      printf -v "$1" '%s' "$port"
      return 0
    fi
  done
  echo "$me: no free port left in $port_low-$port_high" >&2
  exit 1
}

# Waits (at most 5 s) until the URL answers; run inside a namespace with a prefix command.
wait_until_answering() {
  local url=$1
  shift
  for _ in $(seq 1 50); do
    if "$@" curl -s -o /dev/null --max-time 1 "$url"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# nginx with keep-alive (its default, with no limit worth meeting) answering
# the fixed verdict at /check and the same after 0.2 s at /slow-check, which
# keeps transfers in flight for the memory measurement. With "log-requests",
# the query of every request to /check over http goes to requests.log, so the
# requests that reach the service can be counted. TLS_DIRECTIVES go into the
# https server as they are (a bound on its HTTP/2 streams, say).
write_nginx_config() {
  local dir=$1 address=$2 port=$3 tls_port=$4 log=${5:-} tls_directives=${6:-} check_log=
  mkdir -p "$dir/temp"
  [ "$log" = log-requests ] && check_log="access_log $dir/requests.log requests;"
  cat >"$dir/nginx.conf" <<EOF
load_module $echo_module;
worker_processes 4;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  log_format requests '\$args';
  server {
    listen $address:$port backlog=4096;
    location = /check {
      $check_log
      default_type application/json;
      return 200 '$fixed_verdict';
    }
    location = /slow-check {
      default_type application/json;
      echo_sleep 0.2;
      echo -n '$fixed_verdict';
    }
    # A busy service while the flag file is there: 429, come back in 1 s.
    location = /busy-check {
      default_type application/json;
      if (-f $dir/busy.flag) {
        add_header Retry-After 1 always;
        return 429;
      }
      return 200 '$fixed_verdict';
    }
  }
  # The same over https; each request's connection and whether its TLS
  # session was resumed (r) or made in a full handshake (.).
  log_format handshakes '\$connection \$ssl_session_reused';
  server {
    listen $address:$tls_port ssl http2 backlog=4096;
    ssl_certificate $tls_dir/service.crt;
    ssl_certificate_key $tls_dir/service.key;
    ssl_session_cache shared:TLS:10m;
    access_log $dir/tls-access.log handshakes;
    $tls_directives
    location = /check {
      default_type application/json;
      return 200 '$fixed_verdict';
    }
    location = /slow-check {
      default_type application/json;
      echo_sleep 0.2;
      echo -n '$fixed_verdict';
    }
  }
}
EOF
}

# Starts nginx from its own config in DIR, optionally inside a namespace,
# logging requests and with directives for its https server, without waiting
# for it to answer.
launch_nginx() {
  local name=$1 dir=$2 address=$3 port=$4 tls_port=$5 ns=${6:-} log=${7:-} tls_directives=${8:-}
  local prefix=()
  if [ -n "$ns" ]; then
    prefix=(ip netns exec "$ns")
  fi
  write_nginx_config "$dir" "$address" "$port" "$tls_port" "$log" "$tls_directives"
  "${prefix[@]}" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" \
    >>"$dir/stdout.log" 2>&1 &
  started_pids[$name]=$!
}

# The same, and waits until it answers.
start_nginx() {
  local name=$1 dir=$2 address=$3 port=$4 tls_port=$5 ns=${6:-}
  local prefix=()
  if [ -n "$ns" ]; then
    prefix=(ip netns exec "$ns")
  fi
  launch_nginx "$@"
  if ! wait_until_answering "http://$address:$port/check" "${prefix[@]}"; then
    echo "$me: nginx did not start on $address:$port (see $dir/error.log)" >&2
    exit 1
  fi
}

start_reference_service() {
  local port=$1
  "$service" --listen 127.0.0.1 --port "$port" --quiet --words "$words" \
    >"$work/reference-service.log" 2>&1 &
  started_pids[reference]=$!
  if ! wait_until_answering "http://127.0.0.1:$port/check"; then
    echo "$me: the reference service did not start (see $work/reference-service.log)" >&2
    exit 1
  fi
}

# A reference service NAME on a port of the outages' own (outage_ports), which
# can be killed and started again on the same port; see wait_for_reference_services.
declare -A outage_ports=()

launch_reference_service() {
  local name=$1 port=$2
  "$service" --listen 127.0.0.1 --port "$port" --quiet --words "$words" \
    >>"$work/$name.log" 2>&1 &
  started_pids[$name]=$!
}

wait_for_reference_services() {
  local name
  for name in "$@"; do
    if ! wait_until_answering "http://127.0.0.1:${outage_ports[$name]}/check"; then
      echo "$me: the reference service $name did not start (see $work/$name.log)" >&2
      exit 1
    fi
  done
}

# The reference service on a port of its own as the process NAME, its log in
# the section's folder; sets direct_address. Extra arguments go to the service.
start_direct_service() {
  local name=$1 log=$work/$1.log url=
  shift
  # Made here, since the background job may open it only after the first read below.
  : >"$log"
  setpriv --pdeathsig KILL -- "$service" --listen 127.0.0.1 --port 0 --words "$words" "$@" \
    >>"$log" 2>&1 &
  started_pids[$name]=$!
  for _ in $(seq 1 100); do
    url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$log")
    [ -n "$url" ] && break
    sleep 0.05
  done
  if [ -z "$url" ]; then
    echo "$me: the reference service $name did not start (see $log)" >&2
    exit 1
  fi
  direct_address=$url
}

# Starts quillon_bench (the command after NAME and LIMIT seconds) in the
# background; it writes NAME.ready once its timed run starts, its report to NAME.out.
start_bench() {
  local name=$1 limit=$2
  shift 2
  rm -f "$work/$name.ready"
  timeout "$limit" "$@" --ready-file "$work/$name.ready" >"$work/$name.out" \
    2>"$work/$name.err" &
  started_pids[$name]=$!
}

wait_until_ready() {
  local name
  for name in "$@"; do
    for _ in $(seq 1 1500); do
      [ -f "$work/$name.ready" ] && break
      sleep 0.02
    done
    if [ ! -f "$work/$name.ready" ]; then
      echo "$me: $name did not start its run (see $work/$name.err)" >&2
      exit 1
    fi
  done
}

# Waits for the bench NAME to end and keeps its report, labelled, in quillon-runs.txt.
finish_bench() {
  local name=$1 label=$2
  wait "${started_pids[$name]}" 2>/dev/null || true
  unset "started_pids[$name]"
  echo "$label $(head -n 1 "$work/$name.out")" >>"$results/quillon-runs.txt"
}

# A limit for a bench of DURATION seconds: its grace (the 10 s transfer limit) and a margin.
bench_limit() {
  awk -v d="$1" 'BEGIN { printf "%.0f", d + 60 }'
}
