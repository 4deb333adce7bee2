# shellcheck shell=bash disable=SC2034,SC2154 # globals shared with the scripts that source this file
# A service 20 ms away: two network namespaces joined by bench/delay_line.
# Sourced by bench/lib/common.sh; the namespaces go with the trap of
# bench/lib/processes.sh.

client_address=10.77.0.1
service_address=10.77.0.2
client_tun="${namespace_prefix}c"
service_tun="${namespace_prefix}s"
client_ns_count=0

# Why the remote part cannot run here, or nothing when it can.
remote_unavailable_reason() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root"
  elif [ ! -c /dev/net/tun ]; then
    echo "/dev/net/tun is missing"
  elif ! ip netns list >/dev/null 2>&1; then
    echo "ip netns does not work here"
  fi
}

# A client namespace of its own for every sustained run, so no TIME_WAIT
# socket of one run takes a port from the next: the client's TUN device moves
# from the old namespace to the new one.
fresh_client_namespace() {
  local previous=$client_ns
  client_ns_count=$((client_ns_count + 1))
  client_ns="$namespace_prefix-client-$client_ns_count"
  ip netns add "$client_ns"
  if [ -n "$previous" ]; then
    ip -n "$previous" link set "$client_tun" netns "$client_ns"
    ip netns delete "$previous"
  else
    ip link set "$client_tun" netns "$client_ns"
  fi
  ip -n "$client_ns" link set lo up
  ip -n "$client_ns" addr add "$client_address" peer "$service_address" dev "$client_tun"
  ip -n "$client_ns" link set "$client_tun" up
}

# The delay line and the two namespaces it joins, for at most LIFETIME seconds.
set_up_remote_link() {
  local lifetime=$1
  service_ns="$namespace_prefix-service"
  ip netns add "$service_ns"
  rm -f "$work/delay-line.ready"
  "$delay_line" --first "$client_tun" --second "$service_tun" --delay-ms "$one_way_delay_ms" \
    --lifetime "$lifetime" --ready-file "$work/delay-line.ready" 2>>"$work/delay-line.log" &
  started_pids[delay-line]=$!
  for _ in $(seq 1 50); do
    [ -f "$work/delay-line.ready" ] && break
    sleep 0.1
  done
  if [ ! -f "$work/delay-line.ready" ]; then
    echo "$me: the delay line did not start (see $work/delay-line.log)" >&2
    return 1
  fi
  ip link set "$service_tun" netns "$service_ns"
  ip -n "$service_ns" link set lo up
  ip -n "$service_ns" addr add "$service_address" peer "$client_address" dev "$service_tun"
  ip -n "$service_ns" link set "$service_tun" up
  fresh_client_namespace
}

# Stops the delay line (its TUN devices go with it) and the namespaces.
tear_down_remote_link() {
  stop_process delay-line
  delete_own_namespaces
  client_ns=
  service_ns=
}

# The TCP handshake of a fresh connection to remote_address takes one round trip.
measure_round_trip_ms() {
  for _ in 1 2 3 4 5; do
    ip netns exec "$client_ns" curl -s -o /dev/null --max-time 5 -w '%{time_connect}\n' \
      "$remote_address" || true
  done | median | awk '{ printf "%.1f", $1 * 1000 }'
}

time_wait_sockets() {
  ip netns exec "$client_ns" ss -Htan state time-wait | wc -l
}
