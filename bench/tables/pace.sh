# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The tables of the pacing of a host's ticks (pace.md) from the results of
# bench/sections/pace. Sourced by bench/report, which loads the section's
# facts first.

pace_label() {
  echo "section=pace tree=$1 tick_hz=$2 rate=$3 service=$4"
}

pace_service_name() {
  case "$1" in
    http) echo "http (nginx)" ;;
    h2) echo "https, HTTP/2 (nginx)" ;;
    h1) echo "https, HTTP/1.1 (nginx)" ;;
    close-each) echo "http, the reference service closing after every answer" ;;
    streams8) echo "https, HTTP/2, nginx allowing $pace_streams streams" ;;
  esac
}

pace_tree_name() {
  case "$1" in
    this) echo "${pace_commit:-this tree}" ;;
    peer) echo "peer ${pace_peer_commit:-tree}" ;;
  esac
}

# Connections quillon opened in a steady minute: those of the window from
# pace_steady_from to the last line queued, per minute.
pace_steady_per_minute() {
  awk -v n="$(med "$1" window_connections_opened)" -v from="$pace_steady_from" \
    -v until="$pace_duration" 'BEGIN { if (n == "nan" || n == "") print "–";
                                       else printf "%.0f", n * 60 / (until - from) }'
}

# "yes", or how many lines in all runs came back as Error or not at all.
pace_all_back() {
  local errors missing
  errors=$(quillon_sum "$1" error)
  missing=$(quillon_sum "$1" missing)
  if [ "$errors" = 0 ] && [ "$missing" = 0 ]; then
    echo yes
  else
    echo "no: $errors Error, $missing not back"
  fi
}

pace_table_header() {
  local tree_column='' tree_rule=''
  if [ ${#pace_trees[@]} -gt 1 ]; then
    tree_column=' tree |'
    tree_rule='---|'
  fi
  echo "| Hz | lines/s | service |$tree_column lines sent | lines back | Error (all runs) | not back (all runs) | verdicts/s | verdict p50 ms | verdict p99 ms | Update p99 ms | longest Update ms | Update p99 CPU ms | longest Update CPU ms | connections opened | in a steady minute | the service's connections |"
  echo "|---:|---:|---|$tree_rule---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
}

# One row of every tree: TICK_HZ RATE SERVICE.
write_pace_rows() {
  local tick_hz=$1 rate=$2 service_kind=$3 tree label tree_cell
  for tree in "${pace_trees[@]}"; do
    label=$(pace_label "$tree" "$tick_hz" "$rate" "$service_kind")
    tree_cell=''
    [ ${#pace_trees[@]} -gt 1 ] && tree_cell=" $(pace_tree_name "$tree") |"
    printf '| %s | %s | %s |%s %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$tick_hz" "$(thousands "$rate")" "$(pace_service_name "$service_kind")" "$tree_cell" \
      "$(fmt "$(med "$label" lines)" %.0f)" "$(fmt "$(med "$label" back)" %.0f)" \
      "$(quillon_sum "$label" error)" "$(quillon_sum "$label" missing)" \
      "$(fmt "$(med "$label" verdicts_per_s)" %.0f)" \
      "$(fmt "$(med "$label" latency_p50_ms)" %.1f)" "$(fmt "$(med "$label" latency_p99_ms)" %.1f)" \
      "$(micros_as_ms "$(med "$label" update_p99_us)")" \
      "$(micros_as_ms "$(med "$label" update_max_us)")" \
      "$(micros_as_ms "$(med "$label" update_cpu_p99_us)")" \
      "$(micros_as_ms "$(med "$label" update_cpu_max_us)")" \
      "$(fmt "$(med "$label" connections_opened)" %.0f)" "$(pace_steady_per_minute "$label")" \
      "$(fmt "$(med "$label" server_connections)" %.0f)"
  done
}

write_pace_tables() {
  local tick_hz rate service_kind version label tree
  echo "Run of $run_date, $pace_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl, $nginx_version;" \
    "load average $pace_load_before before, $pace_load_after after."
  echo
  if [ -n "$pace_reason" ]; then
    echo "**Pacing against a service 20 ms away**: not run; $pace_reason."
    return
  fi
  echo "**Pacing against a service 20 ms away** (two network namespaces joined by \`bench/delay_line\`,"
  echo "$one_way_delay_ms ms each way, round trip $round_trip_ms ms by TCP connect time, median of 5): quillon_bench"
  echo "with the component's defaults, lines all distinct, queued for $pace_duration s, then up to the 10 s"
  echo "transfer limit for the last answers; each run from a fresh client namespace. Medians of"
  echo "$pace_reps repetitions, every run once in each, in an order reversed every other repetition"
  echo "(the machine is shared and noisy); Error and not back are totals over the runs. Update"
  echo "times are wall time and this thread's CPU time (\`CLOCK_THREAD_CPUTIME_ID\`) around each call;"
  echo "connections opened are quillon's snapshot count over the run and from ${pace_steady_from} s to the last line"
  echo "queued (per minute); the service's, nginx's over https (its log) or the reference service's."
  if [ ${#pace_trees[@]} -gt 1 ]; then
    echo "Two trees, every run made with each, one after the other, the first alternating:"
    echo "$(pace_tree_name this) and $(pace_tree_name peer)."
  else
    echo "Tree: $(pace_tree_name this)."
  fi
  echo
  echo "**A 60 Hz host, 3,000 to 8,000 lines/s, over http and HTTP/2**"
  echo
  pace_table_header
  for rate in 3000 5000 8000; do
    for service_kind in http h2; do
      write_pace_rows 60 "$rate" "$service_kind"
    done
  done
  echo
  echo "**The host's tick rate: 30, 60 and 120 Hz over http** (lines/s sustained: verdicts over the"
  echo "time to the last one back)"
  echo
  pace_table_header
  for rate in 3000 5000 8000; do
    for tick_hz in 30 60 120; do
      write_pace_rows "$tick_hz" "$rate" http
    done
  done
  echo
  echo "**2,000 lines/s from a 60 Hz host: http, HTTP/2 and HTTP/1.1 over TLS**"
  echo
  pace_table_header
  for service_kind in http h2 h1; do
    write_pace_rows 60 2000 "$service_kind"
  done
  echo
  echo "| | measured |"
  echo "|---|---:|"
  for tree in "${pace_trees[@]}"; do
    echo "| verdict p99, HTTP/2 ÷ http, per repetition, median (min–max)$(tree_suffix "$tree") |" \
      "$(range_cell "$(paired_ratio "$(pace_label "$tree" 60 2000 h2)" \
        "$(pace_label "$tree" 60 2000 http)" latency_p99_ms)" %.2f) |"
    for version in h2 h1; do
      label=$(pace_label "$tree" 60 2000 "$version")
      echo "| $(pace_service_name "$version"): new connections in a steady minute, quillon's$(tree_suffix "$tree") |" \
        "$(pace_steady_per_minute "$label") |"
      echo "| $(pace_service_name "$version"): full and resumed TLS handshakes, nginx's$(tree_suffix "$tree") |" \
        "$(fmt "$(med "$label" server_full)" %.0f) and $(fmt "$(med "$label" server_resumed)" %.0f) |"
      echo "| $(pace_service_name "$version"): longest Update CPU ms, median (most)$(tree_suffix "$tree") |" \
        "$(micros_as_ms "$(med "$label" update_cpu_max_us)") ($(micros_as_ms "$(most "$label" update_cpu_max_us)")) |"
    done
  done
  echo
  echo "**Services that hold connections back: one answer per connection, $pace_streams HTTP/2 streams**"
  echo
  pace_table_header
  write_pace_rows 60 2000 close-each
  write_pace_rows 60 3000 streams8
  echo
  echo "| | every line back? |"
  echo "|---|---|"
  for tree in "${pace_trees[@]}"; do
    echo "| $(pace_service_name close-each), 2,000 lines/s$(tree_suffix "$tree") |" \
      "$(pace_all_back "$(pace_label "$tree" 60 2000 close-each)") |"
    echo "| $(pace_service_name streams8), 3,000 lines/s$(tree_suffix "$tree") |" \
      "$(pace_all_back "$(pace_label "$tree" 60 3000 streams8)") |"
  done
  if [ ${#pace_trees[@]} -gt 1 ]; then
    write_pace_tree_ratios
  fi
}

# ", TREE" when two trees were measured.
tree_suffix() {
  [ ${#pace_trees[@]} -gt 1 ] && echo ", $(pace_tree_name "$1")"
  return 0
}

# The peer tree's figures over this tree's, run by run in the same repetition.
write_pace_tree_ratios() {
  local config tick_hz rate service_kind this peer
  echo
  echo "**$(pace_tree_name peer) ÷ $(pace_tree_name this)**, per repetition, median (min–max)"
  echo
  echo "| Hz | lines/s | service | verdict p99 | longest Update | longest Update CPU | Update p99 CPU | connections opened |"
  echo "|---:|---:|---|---:|---:|---:|---:|---:|"
  for config in "${pace_configs[@]}"; do
    read -r tick_hz rate service_kind <<<"$config"
    this=$(pace_label this "$tick_hz" "$rate" "$service_kind")
    peer=$(pace_label peer "$tick_hz" "$rate" "$service_kind")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$tick_hz" "$(thousands "$rate")" \
      "$(pace_service_name "$service_kind")" \
      "$(range_cell "$(paired_ratio "$peer" "$this" latency_p99_ms)" %.2f)" \
      "$(range_cell "$(paired_ratio "$peer" "$this" update_max_us)" %.2f)" \
      "$(range_cell "$(paired_ratio "$peer" "$this" update_cpu_max_us)" %.2f)" \
      "$(range_cell "$(paired_ratio "$peer" "$this" update_cpu_p99_us)" %.2f)" \
      "$(range_cell "$(paired_ratio "$peer" "$this" connections_opened)" %.2f)"
  done
}
