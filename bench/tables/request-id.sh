# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The request ids' tables (request-id.md) from the results of bench/sections/request-id.
# Sourced by bench/report, which loads the section's facts first.

request_id_name() {
  case "$1" in
    *id-on) echo "sent (X-Request-Id, the default)" ;;
    *id-off) echo "none (\`--request-id-header ''\`)" ;;
  esac
}

# Lines of every burst labelled LABEL not handed back.
lines_not_back() {
  awk -v n="$(quillon_sum "$1" n)" -v b="$(quillon_sum "$1" lines_back)" 'BEGIN { print n - b }'
}

write_request_id_tables() {
  local setting label config kind id line said name with without
  echo "Run of $run_date, $request_id_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl;" \
    "load average $request_id_load_before before, $request_id_load_after after."
  echo
  echo "**What the ids cost: $(thousands "$burst_count")-line burst, 127.0.0.1, the reference service**"
  echo "(kept connections; it echoes the id); the cache on (the defaults: with ids it keeps the"
  echo "verdicts of kept connections too, without them only those of fresh ones) and off; medians of"
  echo "$request_id_reps runs each, the four settings in turns in an order that rotates; the ratio per"
  echo "repetition against the run without ids and the same cache setting, median (min–max)."
  echo
  echo "| request ids | cache | verdicts/s | ÷ none | Update p99 ms | longest Update ms (its CPU) |" \
    "CPU s | verdicts kept (median) | wrong or Error (all runs) | answers not their own (all runs) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${request_id_burst_tools[@]}"; do
    label="section=rid-burst tool=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(request_id_name "$setting")" \
      "$([ "${setting#cache-off-}" = "$setting" ] && echo on || echo off)" \
      "$(fmt "$(rate_median rid-burst "$setting")" %.0f)" \
      "$([ "${setting%id-on}" != "$setting" ] && ratio_cell rid-burst "$setting" "${setting%on}off" ||
        echo 1)" \
      "$(micros_as_ms "$(quillon_median "$label" update_p99_us)")" \
      "$(longest_cell "$(quillon_median "$label" update_max_us)" \
        "$(quillon_median "$label" longest_update_cpu_us)")" \
      "$(fmt "$(quillon_median "$label" cpu_s)" %.3f)" \
      "$(fmt "$(quillon_median "$label" cache_entries)" %.0f)" "$(failures_sum rid-burst "$setting")" \
      "$(quillon_sum "$label" answers_not_own)"
  done
  echo
  echo "**Instructions per verdict**, callgrind (N = $callgrind_count minus N = 0, medians of $callgrind_reps"
  echo "runs each), $(thousands "$callgrind_count")-line bursts against the same service, and against one that does not echo"
  echo "(bench/stray_service with no strays), where only sending the id is left:"
  echo
  echo "| service, quillon settings | ids sent | none | what the ids add per verdict |"
  echo "|---|---:|---:|---:|"
  for config in "the reference service, defaults:request-id:no-request-id" \
    "the reference service, cache off:cache-off-request-id:cache-off-no-request-id" \
    "not echoing, cache off:not-echoed-request-id:not-echoed-no-request-id"; do
    IFS=: read -r name with without <<<"$config"
    with=$(instructions_per_verdict "$with")
    without=$(instructions_per_verdict "$without")
    printf '| %s | %s | %s | %+d |\n' "$name" "$with" "$without" "$((with - without))"
  done
  echo
  echo "**Stray answers: $(thousands "$stray_burst_count")-line bursts of distinct lines** against"
  echo "bench/stray_service (keep-alive, echoing the id), which follows $stray_share of its answers with"
  echo "a stray one on the same connection $stray_delay_ms ms later, whatever the connection is doing;"
  echo "$reps runs of each setting, alternating, each setting against a service of its own."
  echo "Wrong verdicts: Good or Bad where the service's honest answer is the other; lines not back"
  echo "and lines back twice from the bench's count of every hand-back; verdicts without an id: Good or"
  echo "Bad lines whose \`m_szRequestId\` is empty."
  echo
  echo "| strays | request ids | lines (all runs) | not back | back twice | wrong verdicts |" \
    "Error | answers not their own (all runs) | verdicts without an id | strays written |" \
    "answers written | verdicts/s (median) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for config in "${stray_configs[@]}"; do
    read -r kind id <<<"$config"
    for setting in "${request_id_settings[@]}"; do
      label="section=rid-stray-$kind-$id tool=$setting"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$([ "$kind" = error ] && echo "500, empty" || echo "200, result-code 0"), id $id" \
        "$(request_id_name "$setting")" "$(quillon_sum "$label" n)" "$(lines_not_back "$label")" \
        "$(quillon_sum "$label" back_twice)" "$(quillon_sum "$label" wrong_verdicts)" \
        "$(quillon_sum "$label" error)" "$(quillon_sum "$label" answers_not_own)" \
        "$([ "$setting" = id-on ] && quillon_sum "$label" verdicts_without_request_id || echo –)" \
        "$(stray_count "$label" strays)" "$(stray_count "$label" answers)" \
        "$(fmt "$(rate_median "rid-stray-$kind-$id" "$setting")" %.0f)"
    done
  done
  echo
  echo "**Address change with $change_lines lines in flight**: the first $change_lines lines (distinct, every"
  echo "fourth holding the blocked word) go to an old service that answers Good to everything after"
  echo "$old_answer_delay_ms ms; once they are all in flight the address becomes the reference service's, and"
  echo "$change_lines lines with the same texts are queued at once, $((change_count - 2 * change_lines)) more once every line before them is back,"
  echo "the old service's late answers included (the cache and coalescing on, $change_in_flight in flight allowed);"
  echo "$reps runs of each setting, alternating. Judged by the old service: a line queued after the change"
  echo "that came back Good where the reference service says Bad."
  echo
  echo "| request ids | lines after the change (all runs) | judged by the old service | wrong verdicts |" \
    "Error | from the cache | coalesced | lines not back (all lines) | back twice |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${request_id_settings[@]}"; do
    label="section=rid-change tool=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(request_id_name "$setting")" \
      "$(quillon_sum "$label" after_change_lines)" \
      "$(quillon_sum "$label" after_change_judged_by_old)" \
      "$(quillon_sum "$label" after_change_wrong_verdicts)" \
      "$(quillon_sum "$label" after_change_errors)" "$(quillon_sum "$label" cache_hits)" \
      "$(quillon_sum "$label" lines_coalesced)" "$(lines_not_back "$label")" \
      "$(quillon_sum "$label" back_twice)"
  done
  echo
  label="section=rid-soak"
  line=$(grep -F "$label " "$results/quillon-runs.txt" | tail -n 1)
  said=$(field "$line" said)
  echo "**Soak**: a 60 Hz host at $(thousands "$soak_rate") lines/s for $soak_duration s over $soak_texts texts (every"
  echo "fourth holding the blocked word) in their order, the cache on (its defaults), ids sent, against"
  echo "bench/stray_service echoing the id and following $stray_share of its answers with a stray"
  echo "$([ "$soak_stray_kind" = error ] && echo 500 || echo "Good") carrying the id $soak_stray_id, $soak_stray_delay_ms ms later; once, then the 10 s transfer limit as grace."
  echo
  echo "| lines | not back | wrong verdicts | Error | answers not their own | hit rate |" \
    "strays written | answers written | verdict p99 ms | longest Update ms (its CPU) |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '| %s | %s | %s | %s | %s | %s %% | %s | %s | %s | %s |\n' "$said" \
    "$(field "$line" missing)" "$(field "$line" wrong_verdicts)" "$(field "$line" error)" \
    "$(field "$line" answers_not_own)" "$(fmt "$(percent_of "$line" cache_hits said)" %.1f)" \
    "$(stray_count "$label" strays)" "$(stray_count "$label" answers)" \
    "$(fmt "$(field "$line" latency_p99_ms)" %.1f)" \
    "$(longest_cell "$(field "$line" update_max_us)" "$(field "$line" longest_update_cpu_us)")"
  echo
  echo "**Goals**"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  write_request_id_goals
}

write_request_id_goals() {
  local ratio config kind id label wrong missing twice line judged
  ratio=$(ratio_stats rid-burst id-on id-off | cut -d' ' -f1)
  goal "burst against the reference service, defaults: verdicts/s with ids within 2 % of none (median of the per-repetition ratios ≥ 0.98)" \
    "$(fmt "$ratio" %.3f)" "$(at_most 0.98 "$ratio")"
  for config in "${stray_configs[@]}"; do
    read -r kind id <<<"$config"
    label="section=rid-stray-$kind-$id tool=id-on"
    wrong=$(quillon_sum "$label" wrong_verdicts)
    missing=$(lines_not_back "$label")
    twice=$(quillon_sum "$label" back_twice)
    goal "strays ($([ "$kind" = error ] && echo 500 || echo "forged Good"), id $id), ids sent: 0 wrong verdicts, every line back once (all $reps runs)" \
      "$wrong wrong, $missing not back, $twice twice" \
      "$([ "$wrong" = 0 ] && [ "$missing" = 0 ] && [ "$twice" = 0 ] && echo 1)"
  done
  line=$(grep -F "section=rid-soak " "$results/quillon-runs.txt" | tail -n 1)
  goal "soak, $soak_duration s, cache on, strays $soak_stray_delay_ms ms after answers: 0 wrong verdicts, none missing" \
    "$(field "$line" wrong_verdicts) wrong, $(field "$line" missing) not back" \
    "$([ "$(field "$line" wrong_verdicts)" = 0 ] && [ "$(field "$line" missing)" = 0 ] && echo 1)"
  for setting in "${request_id_settings[@]}"; do
    label="section=rid-change tool=$setting"
    judged=$(quillon_sum "$label" after_change_judged_by_old)
    missing=$(lines_not_back "$label")
    twice=$(quillon_sum "$label" back_twice)
    goal "address change with $change_lines in flight, ids $([ "$setting" = id-on ] && echo sent || echo "not sent"): 0 lines queued after it judged by the old service, every line back once (all $reps runs)" \
      "$judged judged by the old, $missing not back, $twice twice" \
      "$([ "$judged" = 0 ] && [ "$missing" = 0 ] && [ "$twice" = 0 ] && echo 1)"
  done
}
