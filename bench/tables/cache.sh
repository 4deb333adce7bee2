# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The verdict cache's tables (cache.md) from the results of bench/sections/cache.
# Sourced by bench/report, which loads the section's facts first.

# One field of the request counts of every run labelled LABEL, one a line.
requests_field() {
  local line
  { grep -F "$1 " "$results/cache-requests.txt" || true; } | while read -r line; do
    field "$line" "$2"
  done
}

burst_hit_percent() {
  percent_of "$1" cache_hits n
}
burst_coalesced_percent() {
  percent_of "$1" lines_coalesced n
}
sustained_hit_percent() {
  percent_of "$1" cache_hits said
}
sustained_coalesced_percent() {
  percent_of "$1" lines_coalesced said
}

# Errors other than a passed deadline.
other_errors() {
  awk -v e="$(field "$1" error)" -v d="$(field "$1" outcome_deadline_passed)" \
    'BEGIN { print e - d }'
}

# Lines queued during the outage whose text had a verdict before it and that
# did not come back as CachedVerdict.
known_not_cached() {
  awk -v k="$(field "$1" outage_known_lines)" -v c="$(field "$1" outage_known_cached_verdict)" \
    'BEGIN { print k - c }'
}

# Lines queued during the outage that had not come back when the run ended.
outage_not_back() {
  awk -v n="$(field "$1" outage_lines)" -v k="$(field "$1" outage_known_lines)" \
    -v w="$(field "$1" outage_new_lines)" 'BEGIN { print n - k - w }'
}

new_verdicts_after() {
  awk -v v="$(field "$1" outage_new_verdict)" -v i="$(field "$1" outage_new_verdicts_inside)" \
    'BEGIN { print v - i }'
}

write_cache_tables() {
  local on off label line distinct lines rss_beyond
  echo "Run of $run_date, $cache_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl, $nginx_version;" \
    "load average $cache_load_before before, $cache_load_after after."
  [ "$outage_scale" != 1 ] && echo "**Trial run: the outage and its deadline times $outage_scale.**"
  echo
  lines=$(workload_figure chat lines)
  distinct=$(workload_figure chat distinct)
  on="section=cache-chat tool=quillon-cache"
  off="section=cache-chat tool=quillon-no-cache"
  echo "**The chat workload as a burst, 127.0.0.1, nginx keep-alive**: $(thousands "$lines") lines,"
  echo "$(thousands "$distinct") distinct texts ($(workload_figure chat bad_lines) lines hold the blocked word),"
  echo "all queued at once; medians of $reps alternating runs, ratios per repetition against the"
  echo "peer run in the same repetition, median (min–max); requests from nginx's log."
  echo
  echo "| quillon setting | verdicts/s | ÷ wrk -t1 | ÷ curl -Z | ÷ both off | Update p99 ms |" \
    "longest Update ms (its CPU) | requests reaching nginx (most) | hit rate | coalesced |" \
    "wrong or Error (all runs) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for label in "$on" "$off"; do
    local tool=${label##*tool=}
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$([ "$tool" = quillon-cache ] && echo "cache and coalescing on (defaults)" || echo "both off")" \
      "$(fmt "$(rate_median cache-chat "$tool")" %.0f)" \
      "$(ratio_cell cache-chat "$tool" wrk-t1)" "$(ratio_cell cache-chat "$tool" curl-reuse)" \
      "$([ "$tool" = quillon-cache ] && ratio_cell cache-chat "$tool" quillon-no-cache || echo 1)" \
      "$(micros_as_ms "$(med "$label" update_p99_us)")" \
      "$(longest_cell "$(med "$label" update_max_us)" "$(med "$label" longest_update_cpu_us)")" \
      "$(requests_field "$label" requests | stats | cut -d' ' -f3)" \
      "$(fmt "$(runs_derived "$label" burst_hit_percent | median)" %.1f) %" \
      "$(fmt "$(runs_derived "$label" burst_coalesced_percent | median)" %.2f) %" \
      "$(failures_sum cache-chat "$tool")"
  done
  echo
  echo "Peers, same runs, the same $(thousands "$lines") URLs: wrk -t1 -c $wrk_connections (keep-alive," \
    "for a fixed $cache_wrk_duration, cycling through the URL list in its order)" \
    "$(fmt "$(rate_median cache-chat wrk-t1)" %.0f)/s, curl -Z with reuse" \
    "$(fmt "$(rate_median cache-chat curl-reuse)" %.0f)/s; peer failures in all runs:" \
    "$(($(failures_sum cache-chat wrk-t1) + $(failures_sum cache-chat curl-reuse)))." \
    "Hit rate: lines answered from the cache ÷ lines; coalesced: lines that waited for the answer" \
    "to the same text in flight ÷ lines."
  echo
  on="section=cache-worst tool=quillon-cache"
  off="section=cache-worst tool=quillon-no-cache"
  echo "**Every line distinct, the cache's worst case**: $(thousands "$(workload_figure all-distinct lines)")"
  echo "lines, $(thousands "$(workload_figure all-distinct distinct)") distinct texts, as a burst against the same nginx;"
  echo "the cache on (the defaults: $(thousands "$(med "$on" cache_max_entries)") entries," \
    "$(thousands "$(med "$on" cache_max_bytes)") bytes) against off; medians of $reps alternating runs,"
  echo "ratios and differences per repetition, median (min–max). RSS growth: peak resident memory of"
  echo "the burst minus resident memory before it."
  echo
  echo "| cache | verdicts/s | ÷ cache off | user CPU s | ÷ cache off | Update p99 ms |" \
    "longest Update ms (its CPU) | RSS growth kB | beyond cache off kB | cache entries |" \
    "cache bytes (counted) | evictions | requests reaching nginx (median) |" \
    "wrong or Error (all runs) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '| on | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "$(fmt "$(rate_median cache-worst quillon-cache)" %.0f)" \
    "$(ratio_cell cache-worst quillon-cache quillon-no-cache)" \
    "$(fmt "$(med "$on" cpu_user_s)" %.3f)" \
    "$(range_cell "$(paired_ratio "$on" "$off" cpu_user_s)" %.2f)" \
    "$(micros_as_ms "$(med "$on" update_p99_us)")" \
    "$(longest_cell "$(med "$on" update_max_us)" "$(med "$on" longest_update_cpu_us)")" \
    "$(fmt "$(med "$on" rss_growth_kb)" %.0f)" \
    "$(range_cell "$(paired_difference "$on" "$off" rss_growth_kb)" %.0f)" \
    "$(fmt "$(med "$on" cache_entries)" %.0f)" "$(fmt "$(med "$on" cache_bytes)" %.0f)" \
    "$(fmt "$(med "$on" cache_evictions)" %.0f)" \
    "$(fmt "$(requests_field "$on" requests | median)" %.0f)" "$(failures_sum cache-worst quillon-cache)"
  printf '| off | %s | 1 | %s | 1 | %s | %s | %s | – | 0 | 0 | 0 | %s | %s |\n' \
    "$(fmt "$(rate_median cache-worst quillon-no-cache)" %.0f)" \
    "$(fmt "$(med "$off" cpu_user_s)" %.3f)" \
    "$(micros_as_ms "$(med "$off" update_p99_us)")" \
    "$(longest_cell "$(med "$off" update_max_us)" "$(med "$off" longest_update_cpu_us)")" \
    "$(fmt "$(med "$off" rss_growth_kb)" %.0f)" \
    "$(fmt "$(requests_field "$off" requests | median)" %.0f)" \
    "$(failures_sum cache-worst quillon-no-cache)"
  echo
  on="section=cache-entries tool=quillon-cache"
  off="section=cache-entries tool=quillon-no-cache"
  echo "**The cache at its entry limit**: $(thousands "$(workload_figure entry-limit lines)") lines all"
  echo "distinct as a burst, the cache on with $(thousands "$(med "$on" cache_max_entries)") entries and"
  echo "$(thousands "$entry_limit_bytes") bytes allowed (so that the entry limit binds), against off;"
  echo "medians of $memory_reps alternating runs, differences per repetition, median (min–max)."
  echo
  echo "| cache | RSS growth kB | beyond cache off kB | cache entries | cache bytes (counted) |" \
    "RSS beyond cache off per entry, bytes | counted bytes per entry | verdicts/s | ÷ cache off |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  rss_beyond=$(paired_difference "$on" "$off" rss_growth_kb)
  printf '| on | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "$(fmt "$(med "$on" rss_growth_kb)" %.0f)" "$(range_cell "$rss_beyond" %.0f)" \
    "$(fmt "$(med "$on" cache_entries)" %.0f)" "$(fmt "$(med "$on" cache_bytes)" %.0f)" \
    "$(awk -v d="${rss_beyond%% *}" -v n="$(med "$on" cache_entries)" \
      'BEGIN { if (n > 0 && d != "nan") printf "%.0f", 1024 * d / n; else print "–" }')" \
    "$(awk -v b="$(med "$on" cache_bytes)" -v n="$(med "$on" cache_entries)" \
      'BEGIN { if (n > 0) printf "%.0f", b / n; else print "–" }')" \
    "$(fmt "$(rate_median cache-entries quillon-cache)" %.0f)" \
    "$(ratio_cell cache-entries quillon-cache quillon-no-cache)"
  printf '| off | %s | – | 0 | 0 | – | – | %s | 1 |\n' "$(fmt "$(med "$off" rss_growth_kb)" %.0f)" \
    "$(fmt "$(rate_median cache-entries quillon-no-cache)" %.0f)"
  echo
  if [ -n "$cache_remote_reason" ]; then
    echo "**Remote service**: skipped ($cache_remote_reason)."
  else
    echo "**The chat workload 20 ms away** ($cache_round_trip_ms ms round trip, TCP connect time,"
    echo "median of 5; nginx keep-alive in its own network namespace): a 60 Hz host at"
    echo "$(thousands "$cache_remote_rate") lines/s for $duration s, the workload in its order and cycling,"
    echo "then the 10 s transfer limit as grace; each setting once, from a fresh client namespace;"
    echo "requests from nginx's log."
    echo
    echo "| quillon setting | lines | Error | not back | verdict p50 ms | verdict p99 ms |" \
      "Update p99 ms | longest Update ms (its CPU) | ticks over the period | hit rate | coalesced |" \
      "requests reaching nginx | distinct texts among them |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for setting in "${cache_settings[@]}"; do
      label="section=cache-remote setting=$setting"
      line=$(outage_runs "$label" | tail -n 1)
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$([ "$setting" = on ] && echo "cache and coalescing on (defaults)" || echo "both off")" \
        "$(field "$line" said)" "$(field "$line" error)" "$(field "$line" missing)" \
        "$(fmt "$(field "$line" latency_p50_ms)" %.3f)" "$(fmt "$(field "$line" latency_p99_ms)" %.1f)" \
        "$(micros_as_ms "$(field "$line" update_p99_us)")" \
        "$(longest_cell "$(field "$line" update_max_us)" "$(field "$line" longest_update_cpu_us)")" \
        "$(field "$line" overrun_ticks) of $(field "$line" ticks)" \
        "$(fmt "$(sustained_hit_percent "$line")" %.1f) %" \
        "$(fmt "$(sustained_coalesced_percent "$line")" %.2f) %" \
        "$(requests_field "$label" requests | tail -n 1)" "$(requests_field "$label" texts | tail -n 1)"
    done
  fi
  echo
  echo "**The reference service killed (SIGKILL) $cache_outage_lead s into the run, started again"
  echo "$cache_outage s later**: the chat workload at $(thousands "$cache_outage_rate") lines/s from a 60 Hz host" \
    "for $(seconds_sum "$cache_outage_lead" "$cache_outage" "$cache_outage_tail") s, in its order;"
  echo "the cache (and coalescing) on and off at the same time, each against its own service,"
  echo "killed and started together; medians of $outage_reps. Lines of the outage: queued from"
  echo "$cache_outage_margin s after the kill until the service was started again; those back by the"
  echo "end of the run (its duration, then the 10 s transfer limit as grace) are told apart by"
  echo "whether their text came back with a verdict before the kill (known) or not (new)."
  echo
  echo "| setting | lines said | not back at the end | lines of the outage | not back at the end |" \
    "known | CachedVerdict | Verdict later | DeadlinePassed | new |" \
    "Verdict after the service was back | DeadlinePassed | Verdict while it was away |" \
    "Error but DeadlinePassed, whole run (most) | wrong (all runs) | longest Update ms |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${cache_settings[@]}"; do
    label="section=cache-outage setting=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$([ "$setting" = on ] && echo "cache and coalescing on (defaults)" || echo "both off")" \
      "$(fmt "$(med "$label" said)" %.0f)" "$(fmt "$(med "$label" missing)" %.0f)" \
      "$(fmt "$(med "$label" outage_lines)" %.0f)" \
      "$(fmt "$(runs_derived "$label" outage_not_back | median)" %.0f)" \
      "$(fmt "$(med "$label" outage_known_lines)" %.0f)" \
      "$(fmt "$(med "$label" outage_known_cached_verdict)" %.0f)" \
      "$(fmt "$(med "$label" outage_known_verdict)" %.0f)" \
      "$(fmt "$(med "$label" outage_known_deadline_passed)" %.0f)" \
      "$(fmt "$(med "$label" outage_new_lines)" %.0f)" \
      "$(fmt "$(runs_derived "$label" new_verdicts_after | median)" %.0f)" \
      "$(fmt "$(med "$label" outage_new_deadline_passed)" %.0f)" \
      "$(fmt "$(med "$label" outage_new_verdicts_inside)" %.0f)" \
      "$(fmt "$(runs_derived "$label" other_errors | stats | cut -d' ' -f3)" %.0f)" \
      "$(runs_field "$label" wrong | sum_of)" "$(micros_as_ms "$(med "$label" update_max_us)")"
  done
  echo
  echo "**Goals**"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  write_cache_goals
}

write_cache_goals() {
  local label ratio requests_most longest longest_most line worst_ratio beyond bytes
  local missed errors wrong inside missing on off user_extra
  ratio=$(ratio_stats cache-chat quillon-cache wrk-t1 | cut -d' ' -f1)
  goal "chat workload, 127.0.0.1: verdicts/s ≥ 2 × wrk -t1 on the same URLs (cache and coalescing on; median of the per-repetition ratios)" \
    "$(fmt "$ratio" %.2f)" "$(at_most 2 "$ratio")"
  label="section=cache-chat tool=quillon-cache"
  requests_most=$(requests_field "$label" requests | stats | cut -d' ' -f3)
  goal "the same: requests reaching nginx ≤ the workload's distinct texts ($(thousands "$(workload_figure chat distinct)"); the most of $reps)" \
    "$requests_most" "$(at_most "$requests_most" "$(workload_figure chat distinct)")"
  longest=$(med "$label" update_max_us)
  longest_most=$(most "$label" update_max_us)
  goal "the same: longest Update < 2 ms (median of $reps; the longest: $(fmt "$longest_most" %.0f) µs)" \
    "$(fmt "$longest" %.0f) µs" "$(below "$longest" 2000)"
  if [ -z "$cache_remote_reason" ]; then
    line=$(outage_runs "section=cache-remote setting=on" | tail -n 1)
    goal "remote, 60 Hz host, $(thousands "$cache_remote_rate") lines/s of the chat workload for $duration s: 0 Error (and none missing)" \
      "$(field "$line" error) Error, $(field "$line" missing) not back" \
      "$([ "$(field "$line" error)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
    goal "the same: verdict p50 < 5 ms" "$(fmt "$(field "$line" latency_p50_ms)" %.3f) ms" \
      "$(below "$(field "$line" latency_p50_ms)" 5)"
    goal "the same: longest Update < 4 ms" "$(fmt "$(field "$line" update_max_us)" %.0f) µs (its CPU:\
 $(fmt "$(field "$line" longest_update_cpu_us)" %.0f) µs)" "$(below "$(field "$line" update_max_us)" 4000)"
  fi
  worst_ratio=$(ratio_stats cache-worst quillon-cache quillon-no-cache | cut -d' ' -f1)
  on="section=cache-worst tool=quillon-cache"
  off="section=cache-worst tool=quillon-no-cache"
  user_extra=$(paired_difference "$on" "$off" cpu_user_s | cut -d' ' -f1)
  goal "every line distinct: verdicts/s within 5 % of the cache off (median of the per-repetition ratios ≥ 0.95)" \
    "$(fmt "$worst_ratio" %.3f) (user CPU: $(fmt "$(paired_ratio "$on" "$off" cpu_user_s |
      cut -d' ' -f1)" %.2f) × cache off, $(awk -v d="$user_extra" -v n="$chat_lines" \
      'BEGIN { if (d != "nan") printf "%+.2f", 1e6 * d / n; else print "–" }') µs a line)" \
    "$(at_most 0.95 "$worst_ratio")"
  label="section=cache-worst tool=quillon-cache"
  beyond=$(paired_difference "$label" "section=cache-worst tool=quillon-no-cache" rss_growth_kb |
    cut -d' ' -f1)
  bytes=$(med "$label" cache_max_bytes)
  goal "the same: resident memory beyond the cache off ≤ the byte setting ($(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1024 }') kB; median of the per-repetition differences)" \
    "$(fmt "$beyond" %.0f) kB (cache bytes counted: $(fmt "$(med "$label" cache_bytes)" %.0f))" \
    "$(at_most "$beyond" "$(awk -v b="$bytes" 'BEGIN { print b / 1024 }')")"
  label="section=cache-outage setting=on"
  missed=$(runs_derived "$label" known_not_cached | sum_of)
  wrong=$(runs_field "$label" wrong | sum_of)
  goal "$cache_outage s outage: every line whose text had a verdict before came back as CachedVerdict, none wrong (all $outage_reps)" \
    "$(runs_field "$label" outage_known_cached_verdict | sum_of) of $(runs_field "$label" outage_known_lines | sum_of), $wrong wrong" \
    "$([ "$missed" = 0 ] && [ "$wrong" = 0 ] && echo 1)"
  errors=$(runs_derived "$label" other_errors | sum_of)
  inside=$(runs_field "$label" outage_new_verdicts_inside | sum_of)
  missing=$(runs_field "$label" missing | sum_of)
  goal "the same: new lines waited for the service (no Verdict while it was away), no Error but DeadlinePassed, every line back (all $outage_reps)" \
    "$inside Verdict while away, $errors other Error, $missing not back" \
    "$([ "$inside" = 0 ] && [ "$errors" = 0 ] && [ "$missing" = 0 ] && echo 1)"
}
