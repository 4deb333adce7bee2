# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The table of one instance stopped (stopped-instance.md) from the results of
# bench/sections/stopped-instance. Sourced by bench/report, which loads the
# section's facts first.

# "median (min–max)" of KEY over the runs labelled LABEL, in the printf FORMAT.
stopped_range() {
  range_cell "$(runs_field "$1" "$2" | stats)" "$3"
}

stopped_sum() {
  runs_field "$1" "$2" | sum_of
}

# One row: NAME NGINX LABEL.
write_stopped_row() {
  local name=$1 nginx=$2 label=$3
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$nginx" \
    "$(runs_field "$label" lines | wc -l)" \
    "$(stopped_range "$label" window_latency_p99_ms %.0f)" \
    "$(stopped_range "$label" latency_max_ms %.0f)" \
    "$(stopped_range "$label" queued_max %.0f)" \
    "$(stopped_range "$label" in_flight_max %.0f)" \
    "$(stopped_range "$label" window_connections_opened %.0f)" \
    "$(stopped_range "$label" latency_p99_ms %.0f)" \
    "$(stopped_sum "$label" error)" "$(stopped_sum "$label" missing)" \
    "$(stopped_range "$label" nginx_retried %.0f)" "$(stopped_sum "$label" nginx_not_200)"
}

write_stopped_instance_tables() {
  local i stop_list
  stop_list=$(printf '%s s, ' "${stop_starts[@]}")
  echo "Run of $run_date, $stop_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl, $nginx_version;" \
    "load average $stop_load_before before, $stop_load_after after."
  echo
  echo "**One instance of $stop_instances stopped** (\`deploy/run $stop_instances\`, https with HTTP/2 to the host):"
  echo "a $stop_tick_hz Hz host sends $(thousands "$stop_rate") lines a second for $stop_duration s; instance $stop_victim is stopped"
  echo "(SIGSTOP) for $stop_seconds s at ${stop_list%, } of the run, then continued (SIGCONT; each stop came"
  echo "at most ${stop_lateness_max} s late). \"In the stops\": lines queued from each SIGSTOP until"
  echo "$stop_settle_seconds s after its SIGCONT. Medians of $stop_reps runs with (min–max): the machine is shared and"
  echo "noisy, and the row with no instance stopped is the floor it gave; a fresh deployment for"
  echo "every run, the runs of a repetition in an order that rotates. Most lines queued, in flight"
  echo "and connections opened from a snapshot after every pass of the host's loop; nginx's figures"
  echo "from its access log. Percentiles are of the lines that came back; Error and not back are"
  echo "totals over the runs, $(thousands "$((stop_rate * stop_duration))") lines each. Host options for every run: ${stop_host_options:-none}."
  echo
  echo "| setting | nginx | runs | verdict p99 in the stops, ms | longest verdict, ms | most lines queued | most in flight | connections opened in the stops | verdict p99 over the run, ms | Error (all runs) | not back (all runs) | nginx: requests tried on a second instance | nginx: answers not 200 (all runs) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for i in "${!stop_labels[@]}"; do
    write_stopped_row "${stop_labels[$i]}${stop_options[$i]:+ (\`${stop_options[$i]}\`)}" \
      "${stop_nginx_figures[$i]}" "section=stopped setting=s$i kind=stops"
  done
  write_stopped_row "no instance stopped: ${stop_labels[0]}${stop_options[0]:+ (\`${stop_options[0]}\`)}" \
    "${stop_nginx_figures[0]}" "section=stopped setting=s0 kind=none"
}
