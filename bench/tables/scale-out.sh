# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The scale-out's tables (scale-out.md) from the results of bench/sections/scale-out.
# Sourced by bench/report, which loads the section's facts first.

# Median of one field of the scale-out's CPU figures: TOOL KEY.
scale_cpu_median() {
  grep -F "section=scale-idle tool=$1 " "$results/quillon-runs.txt" | while read -r line; do
    field "$line" "$2"
  done | median
}

write_scale_out_tables() {
  local count tool ratio2 ratio4 direct_ratio direct_rate
  echo "Run of $run_date, $scale_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl, $nginx_version;" \
    "load average $scale_load_before before, $scale_load_after after;" \
    "$scale_idle_before of $cpus processors idle over the 5 s before (/proc/stat)."
  echo
  echo "**The reference service behind nginx** (\`deploy/run N -- --threads 1\`, nginx with"
  echo "$scale_nginx_workers workers, https with HTTP/2 to the clients, keep-alive to the instances):"
  echo "wrk -t$wrk_threads -c$wrk_connections with keep-alive through nginx for $scale_wrk_duration on the burst's $(thousands "$burst_count") URLs,"
  echo "then quillon's $(thousands "$burst_count")-line burst through nginx; a fresh deployment for each, instance counts"
  echo "alternating; medians of $reps, ratios per repetition against one instance in the same"
  echo "repetition, median (min–max); over each wrk run, idle processors from /proc/stat and the"
  echo "CPU the instances and nginx (master and workers) used, from /proc/PID/stat."
  echo
  echo "| instances | wrk answers/s | ÷ 1 instance | processors idle during wrk | the instances' CPU, processors | their CPU µs an answer | nginx's CPU, processors | its CPU µs an answer | quillon verdicts/s | ÷ 1 instance | Update p99 ms | longest Update ms | wrong or Error (all runs) | wrk errors (all runs) |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for count in "${scale_counts[@]}"; do
    tool=n$count
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$count" \
      "$(fmt "$(rate_median scale-wrk "$tool")" %.0f)" \
      "$(ratio_to_peer_cell scale-wrk "$tool" n1)" \
      "$(fmt "$(scale_cpu_median "$tool" idle)" %.1f)" \
      "$(fmt "$(scale_cpu_median "$tool" instances_cores)" %.2f)" \
      "$(fmt "$(scale_cpu_median "$tool" instances_us_per_answer)" %.1f)" \
      "$(fmt "$(scale_cpu_median "$tool" nginx_cores)" %.2f)" \
      "$(fmt "$(scale_cpu_median "$tool" nginx_us_per_answer)" %.1f)" \
      "$(fmt "$(rate_median scale-quillon "$tool")" %.0f)" \
      "$(ratio_to_peer_cell scale-quillon "$tool" n1)" \
      "$(micros_as_ms "$(quillon_median "section=scale-quillon tool=$tool" update_p99_us)")" \
      "$(micros_as_ms "$(quillon_median "section=scale-quillon tool=$tool" update_max_us)")" \
      "$(failures_sum scale-quillon "$tool")" "$(failures_sum scale-wrk "$tool")"
  done
  echo
  if [ -n "$scale_direct_reason" ]; then
    echo "**quillon against the reference service directly**: not run; $scale_direct_reason."
  else
    echo "**quillon against the reference service directly** (its default threads): its"
    echo "$(thousands "$burst_count")-line burst with keep-alive (the service's defaults) against the same service"
    echo "with \`--requests-per-connection 1\` (a new connection for every line, as the service"
    echo "was before keep-alive); medians of $reps alternating runs, ratios per repetition."
    echo
    echo "| service | verdicts/s | ÷ one answer per connection | Update p99 ms | longest Update ms | connections opened (median) | wrong or Error (all runs) |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for tool in keep-alive close-each; do
      printf '| %s | %s | %s | %s | %s | %s | %s |\n' \
        "$([ "$tool" = keep-alive ] && echo "keep-alive (defaults)" || echo "\`--requests-per-connection 1\`")" \
        "$(fmt "$(rate_median direct "$tool")" %.0f)" \
        "$(ratio_to_peer_cell direct "$tool" close-each)" \
        "$(micros_as_ms "$(quillon_median "section=direct tool=$tool" update_p99_us)")" \
        "$(micros_as_ms "$(quillon_median "section=direct tool=$tool" update_max_us)")" \
        "$(fmt "$(quillon_median "section=direct tool=$tool" connections_opened)" %.0f)" \
        "$(failures_sum direct "$tool")"
    done
  fi
  echo
  echo "**Goals**"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  ratio2=$(ratio_stats scale-wrk n2 n1 | cut -d' ' -f1)
  ratio4=$(ratio_stats scale-wrk n4 n1 | cut -d' ' -f1)
  goal "2 instances behind nginx: wrk answers/s ≥ 1.7 × one instance (median of the per-repetition ratios)" \
    "$(fmt "$ratio2" %.2f)" "$(at_most 1.7 "$ratio2")"
  goal "4 instances behind nginx: wrk answers/s ≥ 3 × one instance (the same)" \
    "$(fmt "$ratio4" %.2f)" "$(at_most 3 "$ratio4")"
  if [ -z "$scale_direct_reason" ]; then
    direct_ratio=$(ratio_stats direct keep-alive close-each | cut -d' ' -f1)
    direct_rate=$(rate_median direct keep-alive)
    goal "the reference service directly: quillon's verdicts/s with keep-alive ≥ 2 × one answer per connection (median of the per-repetition ratios)" \
      "$(fmt "$direct_ratio" %.2f)" "$(at_most 2 "$direct_ratio")"
    goal "the same: ≥ 2 × the 7,963–10,809 verdicts/s of the service before keep-alive (21,618; median)" \
      "$(fmt "$direct_rate" %.0f)" "$(at_most 21618 "$direct_rate")"
  fi
}
