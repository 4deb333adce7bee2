# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The main tables (results.md), the breakdown of the instructions
# (callgrind-breakdown.md) and the plot (results.png), from the results of
# bench/sections/loopback ($results) and bench/sections/remote
# ($remote_results). Sourced by bench/report, which loads the facts of both
# first and sets have_loopback and have_remote for those it has.

kb_per_transfer() {
  awk -v a="$(quillon_median "section=memory setting=$1 cap=256" rss_growth_kb)" \
    -v b="$(quillon_median "section=memory setting=$1 cap=64" rss_growth_kb)" \
    'BEGIN { printf "%.1f", (a - b) / (256 - 64) }'
}

# System calls per verdict of TARGET SETTING, the COLUMN of syscalls.tsv (5
# every call, 6 recvfrom, 7 poll): medians of the burst minus medians of none.
system_calls_per_verdict() {
  local target=$1 setting=$2 column=$3 burst startup
  if [ ! -f "$results/syscalls.tsv" ] || [ -z "${burst_count:-}" ]; then
    echo "–"
    return
  fi
  burst=$(awk -F'\t' -v t="$target" -v s="$setting" -v n="$burst_count" -v c="$column" \
    '$1 == t && $2 == s && $3 == n { print $c }' "$results/syscalls.tsv" | median)
  startup=$(awk -F'\t' -v t="$target" -v s="$setting" -v c="$column" \
    '$1 == t && $2 == s && $3 == 0 { print $c }' "$results/syscalls.tsv" | median)
  awk -v b="$burst" -v s="$startup" -v n="$burst_count" \
    'BEGIN { if (b == "nan" || s == "nan") print "–"; else printf "%.2f", (b - s) / n }'
}

# "all (recvfrom, poll)" per verdict of TARGET SETTING.
system_calls_cell() {
  echo "$(system_calls_per_verdict "$1" "$2" 5) ($(system_calls_per_verdict "$1" "$2" 6),\
 $(system_calls_per_verdict "$1" "$2" 7))"
}

setting_name() {
  case "$1" in
    default) echo "default (reuse)" ;;
    no-reuse) echo "one connection per line" ;;
  esac
}

write_burst_table() {
  echo "**10,000-line burst, 127.0.0.1, nginx keep-alive** (medians of $reps alternating runs;"
  echo "ratios per repetition against the peer run in the same repetition, median (min–max))"
  echo
  echo "| quillon setting | verdicts/s | ÷ curl -Z, reuse | ÷ curl -Z, new connection |" \
    "Update p50 ms | Update p99 ms | longest Update ms (its CPU) | CPU s | Error (all runs) |" \
    "idle descriptors after |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in default no-reuse; do
    local label="section=nginx tool=quillon-$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(setting_name "$setting")" \
      "$(fmt "$(rate_median nginx "quillon-$setting")" %.0f)" \
      "$(ratio_cell nginx "quillon-$setting" curl-reuse)" \
      "$(ratio_cell nginx "quillon-$setting" curl-close)" \
      "$(micros_as_ms "$(quillon_median "$label" update_p50_us)")" \
      "$(micros_as_ms "$(quillon_median "$label" update_p99_us)")" \
      "$(longest_cell "$(quillon_median "$label" update_max_us)" \
        "$(quillon_median "$label" longest_update_cpu_us)")" \
      "$(fmt "$(quillon_median "$label" cpu_s)" %.3f)" \
      "$(quillon_sum "$label" error)" "$(fmt "$(quillon_median "$label" idle_fds)" %.0f)"
  done
  echo
  echo "Peers, same runs: curl -Z with reuse $(fmt "$(rate_median nginx curl-reuse)" %.0f)/s," \
    "curl -Z with a new connection per request $(fmt "$(rate_median nginx curl-close)" %.0f)/s," \
    "wrk (-t $wrk_threads -c $wrk_connections, keep-alive, the service's ceiling)" \
    "$(fmt "$(rate_median nginx wrk)" %.0f)/s; peer failures in all runs:" \
    "$(($(failures_sum nginx curl-reuse) + $(failures_sum nginx curl-close) + $(failures_sum nginx wrk)))."
}

write_reference_table() {
  echo "**10,000-line burst, 127.0.0.1, reference service** (closes after every answer, so every"
  echo "line needs a connection whatever the setting; medians of $reps alternating runs)"
  echo
  echo "| quillon setting | verdicts/s | ÷ curl -Z, new connection | Update p99 ms |" \
    "longest Update ms | CPU s | wrong or Error (all runs) |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for setting in default no-reuse; do
    local label="section=reference tool=quillon-$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(setting_name "$setting")" \
      "$(fmt "$(rate_median reference "quillon-$setting")" %.0f)" \
      "$(ratio_cell reference "quillon-$setting" curl-close)" \
      "$(micros_as_ms "$(quillon_median "$label" update_p99_us)")" \
      "$(micros_as_ms "$(quillon_median "$label" update_max_us)")" \
      "$(fmt "$(quillon_median "$label" cpu_s)" %.3f)" "$(failures_sum reference "quillon-$setting")"
  done
  echo
  echo "curl -Z with a new connection per request, same runs:" \
    "$(fmt "$(rate_median reference curl-close)" %.0f)/s."
}

remote_line() {
  grep -F "section=remote tick_hz=$1 rate=$2 setting=$3 hitch=${4:-none} " \
    "$remote_results/quillon-runs.txt" | tail -n 1
}

write_remote_table() {
  if [ -n "$remote_reason" ]; then
    echo "**Remote service**: skipped ($remote_reason)."
    return
  fi
  echo "**Remote service, $round_trip_ms ms round trip** (measured: TCP connect time, median of 5;"
  echo "nginx keep-alive in its own network namespace; each run once, $duration s of lines, then"
  echo "the 10 s transfer limit as grace; a fresh client namespace per run)"
  echo
  echo "| host | lines/s | quillon setting | Error | not back | latency p50 ms | latency p99 ms |" \
    "Update p99 ms | longest Update ms (its CPU) | ticks over the period | TIME_WAIT after |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for config in "${remote_configs[@]}"; do
    read -r tick_hz rate hitch <<<"$config"
    for setting in default no-reuse; do
      local line host overruns tw
      line=$(remote_line "$tick_hz" "$rate" "$setting" "$hitch")
      tw=$(grep -F "section=remote tick_hz=$tick_hz rate=$rate setting=$setting hitch=${hitch:-none} " \
        "$remote_results/time-wait.txt" | tail -n 1 | sed 's/.*time_wait=//')
      if [ "$tick_hz" -gt 0 ] && [ "$hitch" = hitch ]; then
        host="$tick_hz Hz ticks, 100 ms stall every 10 s"
        overruns="$(field "$line" overrun_ticks) of $(field "$line" ticks)"
      elif [ "$tick_hz" -gt 0 ]; then
        host="$tick_hz Hz ticks"
        overruns="$(field "$line" overrun_ticks) of $(field "$line" ticks)"
      else
        host="busy loop"
        overruns="–"
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$host" "$rate" \
        "$(setting_name "$setting")" "$(field "$line" error)" "$(field "$line" missing)" \
        "$(fmt "$(field "$line" latency_p50_ms)" %.1f)" \
        "$(fmt "$(field "$line" latency_p99_ms)" %.1f)" \
        "$(micros_as_ms "$(field "$line" update_p99_us)")" \
        "$(longest_cell "$(field "$line" update_max_us)" "$(field "$line" longest_update_cpu_us)")" \
        "$overruns" "$tw"
    done
  done
}

handshake_median() {
  local label=$1 key=$2
  grep -F "$label " "$results/tls-handshakes.txt" | while read -r line; do field "$line" "$key"; done |
    median
}

tls_setting_name() {
  case "$1" in
    quillon-h2) echo "HTTP/2 (default)" ;;
    quillon-h1) echo "HTTP/1.1 only" ;;
    quillon-h1-no-reuse) echo "HTTP/1.1 only, one connection per line" ;;
  esac
}

trust_name() {
  case "$1" in
    file) echo "CA file" ;;
    system) echo "system store ($system_ca_count CAs)" ;;
  esac
}

write_tls_table() {
  echo "**10,000-line burst over https, 127.0.0.1, nginx offering HTTP/2** (medians of $reps"
  echo "alternating runs; each ratio against the curl -Z run of the same version, trust and"
  echo "repetition, median (min–max); connections and handshakes from nginx's access log)"
  echo
  echo "| trust | quillon setting | verdicts/s | ÷ curl -Z | Update p99 ms |" \
    "longest Update ms (its CPU) | connections | full handshakes | resumed | Error (all runs) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  local trust tool peer label
  for trust in file system; do
    for tool in quillon-h2 quillon-h1 quillon-h1-no-reuse; do
      case "$tool" in
        quillon-h2) peer=curl-h2-reuse ;;
        quillon-h1) peer=curl-h1-reuse ;;
        quillon-h1-no-reuse) peer=curl-h1-close; [ "$trust" = system ] && continue ;;
      esac
      label="section=tls-$trust tool=$tool"
      printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s |\n' "$(trust_name "$trust")" \
        "$(tls_setting_name "$tool")" "$(fmt "$(rate_median "tls-$trust" "$tool")" %.0f)" \
        "$(ratio_cell "tls-$trust" "$tool" "$peer")" "$peer" \
        "$(micros_as_ms "$(quillon_median "$label" update_p99_us)")" \
        "$(longest_cell "$(quillon_median "$label" update_max_us)" \
          "$(quillon_median "$label" longest_update_cpu_us)")" \
        "$(fmt "$(handshake_median "$label" connections)" %.0f)" \
        "$(fmt "$(handshake_median "$label" full)" %.0f)" \
        "$(fmt "$(handshake_median "$label" resumed)" %.0f)" \
        "$(failures_sum "tls-$trust" "$tool")"
    done
  done
  echo
  echo "Peers, same runs (curl $curl_version):" \
    "curl -Z with reuse over HTTP/2 $(fmt "$(rate_median tls-file curl-h2-reuse)" %.0f)/s" \
    "(system store: $(fmt "$(rate_median tls-system curl-h2-reuse)" %.0f)/s), over HTTP/1.1" \
    "$(fmt "$(rate_median tls-file curl-h1-reuse)" %.0f)/s" \
    "($(fmt "$(rate_median tls-system curl-h1-reuse)" %.0f)/s); with \`Connection: close\`" \
    "$(fmt "$(rate_median tls-file curl-h1-close)" %.0f)/s. Resident memory per transfer in" \
    "flight over https (256 minus 64 in flight ÷ 192, medians of $memory_reps): HTTP/2" \
    "$(kb_per_transfer tls-h2) kB, HTTP/1.1 $(kb_per_transfer tls-h1) kB."
}

write_remote_tls_table() {
  echo "**Remote service over https, $round_trip_ms ms round trip** (each run once, $duration s of"
  echo "lines; connections and handshakes from nginx's access log)"
  echo
  echo "| host | lines/s | version | trust | Error | not back | latency p50 ms | latency p99 ms |" \
    "Update p99 ms | longest Update ms (its CPU) | connections | full handshakes | resumed |"
  echo "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local config tick_hz rate version trust line shakes host
  for config in "${remote_tls_configs[@]}"; do
    read -r tick_hz rate version <<<"$config"
    for trust in file system; do
      local label="section=remote-tls tick_hz=$tick_hz rate=$rate version=$version trust=$trust"
      line=$(grep -F "$label " "$remote_results/quillon-runs.txt" | tail -n 1)
      shakes=$(grep -F "$label " "$remote_results/tls-handshakes.txt" | tail -n 1)
      host="$tick_hz Hz ticks"
      [ "$tick_hz" = 0 ] && host="busy loop"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$host" \
        "$rate" "$([ "$version" = h2 ] && echo HTTP/2 || echo "HTTP/1.1 only")" \
        "$(trust_name "$trust")" "$(field "$line" error)" "$(field "$line" missing)" \
        "$(fmt "$(field "$line" latency_p50_ms)" %.1f)" \
        "$(fmt "$(field "$line" latency_p99_ms)" %.1f)" \
        "$(micros_as_ms "$(field "$line" update_p99_us)")" \
        "$(longest_cell "$(field "$line" update_max_us)" "$(field "$line" longest_update_cpu_us)")" \
        "$(field "$shakes" connections)" "$(field "$shakes" full)" "$(field "$shakes" resumed)"
    done
  done
}

write_other_table() {
  echo "**Descriptors, instructions, memory** (127.0.0.1, nginx keep-alive)"
  echo
  echo "| measurement | default (reuse) | one connection per line |"
  echo "|---|---:|---:|"
  printf '| host holding 500 of 1,024 descriptors, %s-line burst: Error (all %s runs) | %s | %s |\n' \
    "$small_burst_count" "$held_reps" "$(quillon_sum "section=held setting=default" error)" \
    "$(quillon_sum "section=held setting=no-reuse" error)"
  printf '| instructions per verdict, callgrind (N = %s minus N = 0, medians of %s) | %s | %s |\n' \
    "$callgrind_count" "$callgrind_reps" "$(instructions_per_verdict default)" \
    "$(instructions_per_verdict no-reuse)"
  printf '| the same with --min-starts 16 --starts-per-second 0 --in-flight 16 | %s | %s |\n' \
    "$(instructions_per_verdict small-default)" "$(instructions_per_verdict small-no-reuse)"
  printf '| resident memory per transfer in flight, kB (256 minus 64 in flight ÷ 192, medians of %s) | %s | %s |\n' \
    "$memory_reps" "$(kb_per_transfer default)" "$(kb_per_transfer no-reuse)"
  local target name
  for target in reference nginx; do
    name="nginx, which echoes no request id"
    [ "$target" = reference ] && name="the reference service, which echoes request ids"
    printf '| system calls per verdict (of them recvfrom, poll), %s; cache and coalescing off (perf, %s lines minus none, medians of %s) | %s | %s |\n' \
      "$name" "$(thousands "${burst_count:-0}")" "$reps" "$(system_calls_cell "$target" default)" \
      "$(system_calls_cell "$target" no-reuse)"
  done
  if [ -n "${syscall_note:-}" ]; then
    echo
    echo "$syscall_note"
  fi
}

# The goals of both sections, loopback and remote in turns as they were set.
write_goals_table() {
  echo "| goal (default settings unless named) | measured | |"
  echo "|---|---:|---|"
  if [ -n "$have_loopback" ]; then
    write_burst_goals
  fi
  if [ -z "$remote_reason" ]; then
    write_remote_goals
  fi
  if [ -n "$have_loopback" ]; then
    write_bound_goals
    write_tls_goals
  fi
  if [ -z "$remote_reason" ]; then
    write_remote_tls_goals
  fi
  if [ -n "$have_loopback" ]; then
    write_reference_goal
  fi
}

write_burst_goals() {
  local reuse close p99 longest
  reuse=$(ratio_stats nginx quillon-default curl-reuse | cut -d' ' -f1)
  close=$(ratio_stats nginx quillon-default curl-close | cut -d' ' -f1)
  p99=$(quillon_median "section=nginx tool=quillon-default" update_p99_us)
  longest=$(quillon_median "section=nginx tool=quillon-default" update_max_us)
  goal "burst ÷ curl -Z with reuse ≥ 1.5" "$(fmt "$reuse" %.2f)" "$(at_most 1.5 "$reuse")"
  goal "burst ÷ curl -Z with a new connection per line ≥ 2.5" "$(fmt "$close" %.2f)" \
    "$(at_most 2.5 "$close")"
  goal "burst: Update p99 < 1 ms" "$(fmt "$p99" %.0f) µs" "$(below "$p99" 1000)"
  goal "burst: longest Update < 2 ms" "$(fmt "$longest" %.0f) µs (its CPU: $(fmt \
    "$(quillon_median "section=nginx tool=quillon-default" longest_update_cpu_us)" %.0f) µs)" \
    "$(below "$longest" 2000)"
}

write_remote_goals() {
  local line busy stalled
  line=$(remote_line 60 2000 default)
  busy=$(remote_line 0 5000 default)
  goal "remote, 60 Hz host, 2,000 lines/s for $duration s: 0 Error (and none missing)" \
    "$(field "$line" error) Error, $(field "$line" missing) not back" \
    "$([ "$(field "$line" error)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
  goal "the same: verdict p99 < 100 ms" "$(fmt "$(field "$line" latency_p99_ms)" %.1f) ms" \
    "$(below "$(field "$line" latency_p99_ms)" 100)"
  goal "the same: Update p99 < 4 ms" "$(fmt "$(field "$line" update_p99_us)" %.0f) µs" \
    "$(below "$(field "$line" update_p99_us)" 4000)"
  goal "the same: longest Update < 8 ms" "$(fmt "$(field "$line" update_max_us)" %.0f) µs (its CPU:\
 $(fmt "$(field "$line" longest_update_cpu_us)" %.0f) µs)" "$(below "$(field "$line" update_max_us)" 8000)"
  goal "the same: longest Update < 4 ms" "$(fmt "$(field "$line" update_max_us)" %.0f) µs" \
    "$(below "$(field "$line" update_max_us)" 4000)"
  goal "remote, busy-loop host, 5,000 lines/s for $duration s: 0 Error (and none missing)" \
    "$(field "$busy" error) Error, $(field "$busy" missing) not back" \
    "$([ "$(field "$busy" error)" = 0 ] && [ "$(field "$busy" missing)" = 0 ] && echo 1)"
  stalled=$(remote_line 60 2000 default hitch)
  goal "remote, 60 Hz host, 2,000 lines/s, a 100 ms stall every 10 s: 0 Error (and none missing)" \
    "$(field "$stalled" error) Error, $(field "$stalled" missing) not back" \
    "$([ "$(field "$stalled" error)" = 0 ] && [ "$(field "$stalled" missing)" = 0 ] && echo 1)"
  goal "the same: longest Update < 4 ms" "$(fmt "$(field "$stalled" update_max_us)" %.0f) µs (its\
 CPU: $(fmt "$(field "$stalled" longest_update_cpu_us)" %.0f) µs)" \
    "$(below "$(field "$stalled" update_max_us)" 4000)"
}

write_bound_goals() {
  local held ir kb idle million flood opened multis pressure
  held=$(quillon_sum "section=held setting=default" error)
  ir=$(instructions_per_verdict default)
  kb=$(kb_per_transfer default)
  idle=$(quillon_median "section=nginx tool=quillon-default" idle_fds)
  million=$(quillon_max "section=bounds case=million" update_max_us)
  flood=$(quillon_max "section=bounds case=malformed" update_max_us)
  opened=$(quillon_max "section=bounds case=in-flight-64" connections_opened)
  multis=$(quillon_max "section=bounds case=in-flight-64" multi_handles_made)
  pressure=$(quillon_sum "section=bounds case=pressure" error)
  goal "1,000,000-line burst: longest Update < 2 ms" "$(fmt "$million" %.0f) µs" \
    "$(below "$million" 2000)"
  goal "100,000-line flood of refused lines: longest Update < 2 ms (the longest of $held_reps)" \
    "$(fmt "$flood" %.0f) µs" "$(below "$flood" 2000)"
  goal "100,000 lines at 64 in flight: no second multi handle, connections opened ≤ 64 (the most of $held_reps)" \
    "$multis more multi handles, $opened connections" \
    "$([ "$multis" = 0 ] && at_most "$opened" 64 | grep -q 1 && echo 1)"
  goal "900 of 1,024 descriptors held, 256 in flight against /slow-check: 0 Error (all $held_reps)" \
    "$pressure" "$([ "$pressure" = 0 ] && echo 1)"
  goal "host holding 500 of 1,024 descriptors, $small_burst_count-line burst: 0 Error" \
    "$held" "$([ "$held" = 0 ] && echo 1)"
  goal "instructions per verdict ≤ 100,000" "$ir" "$(at_most "$ir" 100000)"
  goal "resident memory per transfer in flight ≤ 20 kB" "$kb kB" "$(at_most "$kb" 20)"
  goal "idle descriptors right after a burst ≤ idle connections (16) + 4 (see the notes)" \
    "$(fmt "$idle" %.0f)" \
    "$(at_most "$idle" 20)"
}

write_tls_goals() {
  local trust label ratio longest connections
  for trust in file system; do
    label="section=tls-$trust tool=quillon-h2"
    ratio=$(ratio_stats "tls-$trust" quillon-h2 curl-h2-reuse | cut -d' ' -f1)
    longest=$(quillon_max "$label" update_max_us)
    connections=$(handshake_median "$label" connections)
    goal "https, HTTP/2, $(trust_name "$trust"), burst ÷ curl -Z over HTTP/2 with reuse ≥ 3" \
      "$(fmt "$ratio" %.2f)" "$(at_most 3 "$ratio")"
    goal "the same: longest Update < 2 ms (the longest of $reps)" "$(fmt "$longest" %.0f) µs" \
      "$(below "$longest" 2000)"
    goal "the same: at most 2 connections (median)" "$(fmt "$connections" %.0f)" \
      "$(at_most "$connections" 2)"
    label="section=tls-$trust tool=quillon-h1"
    ratio=$(ratio_stats "tls-$trust" quillon-h1 curl-h1-reuse | cut -d' ' -f1)
    longest=$(quillon_max "$label" update_max_us)
    goal "https, HTTP/1.1 only, $(trust_name "$trust"), burst ÷ curl -Z over HTTP/1.1 with reuse ≥ 2" \
      "$(fmt "$ratio" %.2f)" "$(at_most 2 "$ratio")"
    goal "the same: longest Update < 4 ms (the longest of $reps)" "$(fmt "$longest" %.0f) µs" \
      "$(below "$longest" 4000)"
  done
}

write_remote_tls_goals() {
  local trust line shakes resumed_share label
  for trust in file system; do
    line=$(grep -F "section=remote-tls tick_hz=60 rate=2000 version=h2 trust=$trust " \
      "$remote_results/quillon-runs.txt" | tail -n 1)
    goal "remote, https, HTTP/2, $(trust_name "$trust"), 60 Hz host, 2,000 lines/s: 0 Error, none missing" \
      "$(field "$line" error) Error, $(field "$line" missing) not back" \
      "$([ "$(field "$line" error)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
    goal "the same: verdict p99 < 60 ms" "$(fmt "$(field "$line" latency_p99_ms)" %.1f) ms" \
      "$(below "$(field "$line" latency_p99_ms)" 60)"
    goal "the same: Update p99 < 4 ms" "$(fmt "$(field "$line" update_p99_us)" %.0f) µs" \
      "$(below "$(field "$line" update_p99_us)" 4000)"
    goal "the same: longest Update < 8 ms" "$(fmt "$(field "$line" update_max_us)" %.0f) µs" \
      "$(below "$(field "$line" update_max_us)" 8000)"
    line=$(grep -F "section=remote-tls tick_hz=0 rate=5000 version=h2 trust=$trust " \
      "$remote_results/quillon-runs.txt" | tail -n 1)
    goal "remote, https, HTTP/2, $(trust_name "$trust"), busy loop, 5,000 lines/s: 0 Error, none missing" \
      "$(field "$line" error) Error, $(field "$line" missing) not back" \
      "$([ "$(field "$line" error)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
    label="section=remote-tls tick_hz=60 rate=1000 version=h1 trust=$trust"
    line=$(grep -F "$label " "$remote_results/quillon-runs.txt" | tail -n 1)
    shakes=$(grep -F "$label " "$remote_results/tls-handshakes.txt" | tail -n 1)
    goal "remote, https, HTTP/1.1 only, $(trust_name "$trust"), 60 Hz host, 1,000 lines/s: 0 Error, none missing" \
      "$(field "$line" error) Error, $(field "$line" missing) not back" \
      "$([ "$(field "$line" error)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
    goal "the same: longest Update < 8 ms" "$(fmt "$(field "$line" update_max_us)" %.0f) µs" \
      "$(below "$(field "$line" update_max_us)" 8000)"
    resumed_share=$(awk -v c="$(field "$shakes" connections)" -v r="$(field "$shakes" resumed)" \
      'BEGIN { if (c > 1) printf "%.1f", 100 * r / (c - 1); else print "nan" }')
    goal "the same: over 95 % of handshakes after the first resumed" \
      "$resumed_share % ($(field "$shakes" resumed) of $(field "$shakes" connections))" \
      "$(below 95 "$resumed_share")"
  done
}

write_reference_goal() {
  local ref_rate ref_ratio
  ref_rate=$(rate_median reference quillon-no-reuse)
  ref_ratio=$(ratio_stats reference quillon-no-reuse curl-close | cut -d' ' -f1)
  goal "one connection per line, reference service: about 8,000/s (before: 7,963/s, 1.07 × curl -Z new connection)" \
    "$(fmt "$ref_rate" %.0f)/s, $(fmt "$ref_ratio" %.2f) × curl" "$(at_most 1.07 "$ref_ratio")"
}

# The first line: the machine, its load and the minutes of the run. A full
# run of bench/run gives its own; sections run on their own give theirs.
write_main_header() {
  local machine="$cpus CPUs, $cpu_model, Linux $kernel, $libcurl, $nginx_version" alone=() joined
  if [ -n "${full_run_minutes:-}" ]; then
    echo "Machine: $machine; load average $full_run_load_before at the start, $full_run_load_after" \
      "at the end. Full run: $full_run_minutes min."
    return
  fi
  if [ -n "$have_loopback" ]; then
    alone+=("the loopback section alone, $loopback_minutes min: load average $loopback_load_before before, $loopback_load_after after")
  fi
  if [ -n "$have_remote" ]; then
    alone+=("the remote section alone, $remote_minutes min: load average $remote_load_before before, $remote_load_after after")
  fi
  joined=$(printf '; %s' "${alone[@]}")
  echo "Machine: $machine; ${joined#; }."
}

write_main_tables() {
  write_main_header
  echo
  if [ -n "$have_loopback" ]; then
    write_burst_table
    echo
    write_reference_table
    echo
  fi
  write_remote_table
  echo
  if [ -n "$have_loopback" ]; then
    write_tls_table
    echo
  fi
  if [ -z "$remote_reason" ]; then
    write_remote_tls_table
    echo
  fi
  if [ -n "$have_loopback" ]; then
    write_other_table
    echo
  fi
  echo "**Goals** (the ratio goals are judged on the median of the per-repetition ratios)"
  echo
  write_goals_table
}

write_callgrind_breakdown() {
  if [ -f "$results/callgrind-breakdown.tsv" ]; then
    echo "$breakdown_note"
    echo "Inclusive instructions per verdict (N = $callgrind_count minus N = 0, one run each):"
    echo "default settings, and --min-starts 16 --starts-per-second 0 --in-flight 16."
    echo
    echo "| function | default | 16 in flight |"
    echo "|---|---:|---:|"
    awk -F'\t' '{ printf "| `%s` | %d | %d |\n", $3, $1, $2 }' "$results/callgrind-breakdown.tsv"
  else
    echo "$breakdown_note"
  fi
}

# The plot of the loopback bursts' ratios and of the Update durations,
# remote ones too when there are any: results.png, from plot-*.dat, in $out.
write_plot() {
  local peer setting config tick_hz rate hitch line
  {
    for peer in curl-reuse curl-close; do
      case "$peer" in
        curl-reuse) printf '"nginx\\n÷ curl -Z reuse"' ;;
        curl-close) printf '"nginx\\n÷ curl -Z new conn."' ;;
      esac
      for setting in default no-reuse; do
        printf ' %s' "$(ratio_stats nginx "quillon-$setting" "$peer")"
      done
      echo
    done
    printf '"reference service\\n÷ curl -Z new conn."'
    for setting in default no-reuse; do
      printf ' %s' "$(ratio_stats reference "quillon-$setting" curl-close)"
    done
    echo
  } >"$out/plot-ratios.dat"

  {
    printf '"burst\\nloopback"'
    for setting in default no-reuse; do
      printf ' %s %s' \
        "$(micros_as_ms "$(quillon_median "section=nginx tool=quillon-$setting" update_p99_us)")" \
        "$(micros_as_ms "$(quillon_median "section=nginx tool=quillon-$setting" update_max_us)")"
    done
    echo
    if [ -z "$remote_reason" ]; then
      for config in "${remote_configs[@]}"; do
        read -r tick_hz rate hitch <<<"$config"
        if [ "$tick_hz" -gt 0 ]; then
          printf '"remote %s Hz%s\\n%s/s"' "$tick_hz" "${hitch:+ hitch}" "$rate"
        else
          printf '"remote busy\\n%s/s"' "$rate"
        fi
        for setting in default no-reuse; do
          line=$(remote_line "$tick_hz" "$rate" "$setting" "$hitch")
          printf ' %s %s' "$(micros_as_ms "$(field "$line" update_p99_us)")" \
            "$(micros_as_ms "$(field "$line" update_max_us)")"
        done
        echo
      done
    fi
  } >"$out/plot-updates.dat"

  gnuplot <<EOF
set terminal pngcairo size 1500,700 font ",11"
set output "$out/results.png"
set multiplot layout 1,2 title "quillon on a shared VM: bursts are medians of $reps alternating runs (bars: min–max); remote runs once each"
set style data histograms
set style fill solid 0.8 border -1
set grid ytics
set key outside bottom center horizontal
set bmargin 7
set style histogram errorbars gap 1.5 lw 1.5
set title "10,000-line burst: verdicts/s ÷ curl -Z in the same repetition"
set ylabel "ratio (1 = as fast as curl)"
set yrange [0:*]
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "gray40"
set arrow 3 from -0.45, first 1.5 to 0.45, first 1.5 nohead lw 3 lc rgb "black" front
set label 3 "goal 1.5" at -0.45, first 1.5 offset 0, 0.7 front
set arrow 4 from 0.55, first 2.5 to 1.45, first 2.5 nohead lw 3 lc rgb "black" front
set label 4 "goal 2.5" at 0.55, first 2.5 offset 0, 0.7 front
plot "$out/plot-ratios.dat" using 2:3:4:xtic(1) title "quillon default (reuse)" lc rgb "#1f77b4", \
     "" using 5:6:7 title "quillon, one connection per line" lc rgb "#ff7f0e"
unset arrow 1
unset arrow 3
unset arrow 4
unset label 3
unset label 4
set style histogram clustered gap 1.5
set title "Update duration per configuration"
set ylabel "ms, log scale"
set logscale y
set yrange [0.05:5000]
set arrow 2 from graph 0, first 16.7 to graph 1, first 16.7 nohead dt 2 lc rgb "red"
set label 2 "16.7 ms: one 60 Hz tick" at graph 0.02, first 20 tc rgb "red"
plot "$out/plot-updates.dat" using 2:xtic(1) title "default: p99" lc rgb "#1f77b4", \
     "" using 3 title "default: longest" lc rgb "#9ecae1", \
     "" using 4 title "one connection per line: p99" lc rgb "#ff7f0e", \
     "" using 5 title "one connection per line: longest" lc rgb "#fdd0a2"
unset multiplot
EOF
}
