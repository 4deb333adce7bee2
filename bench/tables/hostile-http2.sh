# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The tables of HTTP/2 services that send connections away (hostile-http2.md)
# from the results of bench/sections/hostile-http2. Sourced by bench/report,
# which loads the section's facts first.

hostile_behaviour_name() {
  case "$1" in
    goaway) echo "a GOAWAY after every answer" ;;
    continuation-flood) echo "header blocks that never end (CONTINUATION flood)" ;;
    ping-flood) echo "PING frames without end (PING flood)" ;;
    well-behaved) echo "well behaved" ;;
  esac
}

write_hostile_http2_tables() {
  local behaviour setting label goaway_bound goaway_none flood_cpu
  echo "Run of $run_date, $hostile_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl;" \
    "load average $hostile_load_before before, $hostile_load_after after."
  echo
  echo "**HTTP/2 services that send connections away** (\`bench/hostile_http2_service\`, over"
  echo "https on 127.0.0.1): quillon's sustained run, $hostile_rate lines/s from a $hostile_tick_hz Hz host for"
  echo "$hostile_duration s, then up to the 10 s transfer limit for the last answers; with the bound on new"
  echo "connections (\`m_nMaxNewConnectionsPerSecond\`, its default) and without it (0), alternating;"
  echo "medians of $hostile_reps runs. Connections are quillon's count; requests, the service's."
  echo
  echo "| service | bound | connections opened in the $hostile_duration s | connections opened in all | lines with a verdict | DeadlinePassed | other Errors | not back by the end | requests the service read | most requests for one text | verdict p99 ms |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for behaviour in "${hostile_behaviours[@]}"; do
    for setting in "${hostile_settings[@]}"; do
      label="section=hostile behaviour=$behaviour setting=$setting"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$(hostile_behaviour_name "$behaviour")" \
        "$([ "$setting" = bound ] && echo "the default" || echo "none (0)")" \
        "$(fmt "$(quillon_median "$label" connections_opened_while_queueing)" %.0f)" \
        "$(fmt "$(quillon_median "$label" connections_opened)" %.0f)" \
        "$(fmt "$(quillon_median "$label" outcome_verdict)" %.0f)" \
        "$(fmt "$(quillon_median "$label" outcome_deadline_passed)" %.0f)" \
        "$(fmt "$(quillon_median "$label" outcome_transfer_failed)" %.0f)" \
        "$(fmt "$(quillon_median "$label" missing)" %.0f)" \
        "$(fmt "$(quillon_median "$label" service_requests)" %.0f)" \
        "$(fmt "$(quillon_median "$label" service_most_requests_for_one_text)" %.0f)" \
        "$(fmt "$(quillon_median "$label" latency_p99_ms)" %.1f)"
    done
  done
  echo
  echo "**Floods** (the same service, $flood_duration s each): the longest Update in CPU time, with the"
  echo "bound on what a connection brings beyond its answers (\`m_nMaxOverheadBytesPerSecond\`, its"
  echo "default) and without it (0), alternating; medians of $hostile_reps runs."
  echo
  echo "| service | overhead bound | longest Update, CPU µs | Update p99 µs | connections opened |"
  echo "|---|---|---:|---:|---:|"
  for behaviour in "${flood_behaviours[@]}"; do
    for setting in "${flood_settings[@]}"; do
      label="section=hostile-flood behaviour=$behaviour setting=$setting"
      printf '| %s | %s | %s | %s | %s |\n' \
        "$(hostile_behaviour_name "$behaviour")" \
        "$([ "$setting" = overhead-bound ] && echo "the default" || echo "none (0)")" \
        "$(fmt "$(quillon_median "$label" longest_update_cpu_us)" %.0f)" \
        "$(fmt "$(quillon_median "$label" update_p99_us)" %.0f)" \
        "$(fmt "$(quillon_median "$label" connections_opened)" %.0f)"
    done
  done
  echo
  echo "**Goals**"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  goaway_bound=$(quillon_median "section=hostile behaviour=goaway setting=bound" \
    connections_opened_while_queueing)
  goaway_none=$(quillon_median "section=hostile behaviour=goaway setting=no-bound" \
    connections_opened_while_queueing)
  goal "a GOAWAY after every answer, $hostile_duration s: fewer than 100 connections with the bound (median)" \
    "$(fmt "$goaway_bound" %.0f)" "$(below "$goaway_bound" 100)"
  goal "the same without the bound, for comparison: more than 100" \
    "$(fmt "$goaway_none" %.0f)" "$(below 100 "$goaway_none")"
  for behaviour in "${flood_behaviours[@]}"; do
    flood_cpu=$(quillon_median "section=hostile-flood behaviour=$behaviour setting=overhead-bound" \
      longest_update_cpu_us)
    goal "$(hostile_behaviour_name "$behaviour"), the default bound: the longest Update under 4,000 µs CPU (median)" \
      "$(fmt "$flood_cpu" %.0f)" "$(below "$flood_cpu" 4000)"
  done
}
