# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The tables of a failing or flapping service (failing.md) from the results
# of bench/sections/failing. Sourced by bench/report, which loads the
# section's facts first.

failing_setting_name() {
  case "$1" in
    on) echo "defaults (hedging and retry budget on)" ;;
    off) echo "--hedging-off --retry-budget-off" ;;
  esac
}

# KEY of a run divided by its KEY2, one a line.
failing_ratio() {
  awk -v a="$(field "$1" "$2")" -v b="$(field "$1" "$3")" \
    'BEGIN { if (b > 0) printf "%.4f\n", a / b }'
}

failing_requests_per_line() {
  failing_ratio "$1" service_line_requests said
}

failing_requests_per_line_seen() {
  failing_ratio "$1" service_line_requests service_distinct_texts
}

failing_transfers_per_line_back() {
  failing_ratio "$1" attempts_total back
}

# The longest time taken past the deadline, in seconds.
over_deadline_s() {
  awk -v o="$(field "$1" over_deadline_ms)" \
    'BEGIN { if (o != "nan" && o != "") printf "%.3f\n", o / 1000 }'
}

failing_available_percent() {
  awk -v a="$(field "$1" available_s)" -v w="$(field "$1" last_back_s)" \
    'BEGIN { if (w > 0 && a != "") printf "%.1f\n", 100 * a / w }'
}

failing_other_errors() {
  awk -v e="$(field "$1" error)" -v d="$(field "$1" outcome_deadline_passed)" \
    'BEGIN { print e - d }'
}

# "median (most)" of a field, or of what FUNCTION makes of every run, in FORMAT.
failing_cell() {
  local label=$1 key=$2 format=$3 values
  if declare -F "$key" >/dev/null; then
    values=$(runs_derived "$label" "$key")
  else
    values=$(runs_field "$label" "$key")
  fi
  read -r m _ hi <<<"$(stats <<<"$values")"
  if [ "$m" = nan ]; then
    echo "–"
  else
    # shellcheck disable=SC2059 # the format is the caller's
    printf "$format ($format)" "$m" "$hi"
  fi
}

# The most of a field, or of what FUNCTION makes of them, over every run labelled LABEL.
failing_most() {
  if declare -F "$2" >/dev/null; then
    runs_derived "$1" "$2" | stats | cut -d' ' -f3
  else
    most "$1" "$2"
  fi
}

write_failing_tables() {
  local setting label retry_after noise
  noise="$outage_reps runs of each setting on a shared, noisy machine"
  echo "Run of $run_date, $failing_minutes min; machine: $cpus CPUs, $cpu_model," \
    "Linux $kernel, $libcurl; load average $failing_load_before before, $failing_load_after" \
    "after. The machine is shared with other work and noisy: every figure is the median of" \
    "$outage_reps runs of each setting, the two settings in turns, and the most of them in" \
    "brackets."
  [ "$outage_scale" != 1 ] && echo "**Trial run: the busy and flapping runs' durations times $outage_scale.**"
  echo
  echo "**1. Every line's connection reset**: \`bench/failing_service --mode reset-lines\` answers"
  echo "the probe and resets (RST) the connection of every line's request once its head has come;"
  echo "$reset_lines lines at $reset_rate lines/s from a 60 Hz host that starts while the service"
  echo "is unknown (no warm-up). Requests: what reached the service (its count), and the"
  echo "transfers the component made (each line's \`m_nAttempts\`). Medians of $noise (most)."
  echo
  echo "| setting | lines | requests a line at the service: mean (most) | most requests for one text (most) |" \
    "requests on a kept connection, all lines | transfers a line: mean (most) | most transfers of one line (most) |" \
    "service-state console lines (most) |" \
    "unavailable | available | cannot connect | still cannot connect | per-line error lines | verdict lines |" \
    "TransferFailed | DeadlinePassed | probes | retries | hedges | kept back by the budget | all back after s |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${failing_settings[@]}"; do
    label="section=failing case=reset setting=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$(failing_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
      "$(failing_cell "$label" failing_requests_per_line %.2f)" \
      "$(failing_cell "$label" service_most_requests_one_text %.0f)" \
      "$(fmt "$(med "$label" service_kept_requests)" %.0f)" \
      "$(failing_cell "$label" failing_transfers_per_line_back %.2f)" \
      "$(failing_cell "$label" attempts_most %.0f)" \
      "$(failing_cell "$label" console_worker %.0f)" \
      "$(fmt "$(med "$label" console_unavailable)" %.0f)" "$(fmt "$(med "$label" console_available)" %.0f)" \
      "$(fmt "$(med "$label" console_cannot_connect)" %.0f)" \
      "$(fmt "$(med "$label" console_still_cannot_connect)" %.0f)" \
      "$(fmt "$(med "$label" console_line_errors)" %.0f)" "$(fmt "$(med "$label" console_verdict_lines)" %.0f)" \
      "$(fmt "$(med "$label" outcome_transfer_failed)" %.0f)" \
      "$(fmt "$(med "$label" outcome_deadline_passed)" %.0f)" "$(fmt "$(med "$label" probes)" %.0f)" \
      "$(fmt "$(med "$label" retries)" %.0f)" "$(fmt "$(med "$label" hedges_sent)" %.0f)" \
      "$(fmt "$(med "$label" over_retry_budget)" %.0f)" "$(failing_cell "$label" last_back_s %.2f)"
  done
  echo
  echo "**2. Every request answered 503**, the probe's too, with \`Retry-After: 0\` and without:"
  echo "$(thousands "$busy_rate") lines/s for $busy_seconds s from a 60 Hz host (no warm-up), then the"
  echo "10 s transfer limit as grace. Lines not back were still queued when the run ended: a 60 Hz"
  echo "host starts about 3,000 transfers a second (the set-up bound of one \`Update\`), so at"
  echo "$(thousands "$busy_rate") lines/s the queue grows with either setting. Requests ÷ lines: the"
  echo "line requests that reached the service over the lines said, and over the lines it saw at"
  echo "least once. Medians of $noise (most)."
  echo
  echo "| Retry-After | setting | lines said | back | not back | requests ÷ lines said (most) |" \
    "requests ÷ lines sent (most) | transfers a line back | most for one text | ServiceBusy |" \
    "DeadlinePassed | retries | kept back by the budget | longest time taken ms |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for retry_after in "${busy_retry_afters[@]}"; do
    for setting in "${failing_settings[@]}"; do
      label="section=failing case=busy retry_after=$retry_after setting=$setting"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$([ "$retry_after" = none ] && echo none || echo "$retry_after")" \
        "$(failing_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
        "$(fmt "$(med "$label" back)" %.0f)" "$(fmt "$(med "$label" missing)" %.0f)" \
        "$(failing_cell "$label" failing_requests_per_line %.3f)" \
        "$(failing_cell "$label" failing_requests_per_line_seen %.3f)" \
        "$(fmt "$(runs_derived "$label" failing_transfers_per_line_back | median)" %.3f)" \
        "$(fmt "$(most "$label" service_most_requests_one_text)" %.0f)" \
        "$(fmt "$(med "$label" outcome_service_busy)" %.0f)" \
        "$(fmt "$(med "$label" outcome_deadline_passed)" %.0f)" "$(fmt "$(med "$label" retries)" %.0f)" \
        "$(fmt "$(med "$label" over_retry_budget)" %.0f)" "$(fmt "$(med "$label" time_taken_max_ms)" %.0f)"
    done
  done
  echo
  echo "**3. A service that flaps**: up $flap_up_ms ms answering Good to every line, down" \
    "$flap_down_ms ms (its listening"
  echo "socket closed, so connects are refused, and every connection closed), for $flap_seconds s"
  echo "at $flap_rate lines/s from a 60 Hz host, the default deadline of 30 s. Lateness: the"
  echo "longest time a line took (the component's \`m_TimeTaken\`) minus the deadline. Time"
  echo "available: the share of the run (to the last line back) between each console line"
  echo "\"available\" and the next \"unavailable\"; the service is up half of it. Medians of $noise (most)."
  echo
  echo "| setting | lines said | back | not back | Verdict | DeadlinePassed (most) | other Errors (most) |" \
    "most transfers of one line (most) | longest − deadline s (most) | lines back over 1 s past their deadline (most) |" \
    "time available % | worker's console lines | probes | hedges |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${failing_settings[@]}"; do
    label="section=failing case=flap setting=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$(failing_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
      "$(fmt "$(med "$label" back)" %.0f)" "$(fmt "$(med "$label" missing)" %.0f)" \
      "$(fmt "$(med "$label" outcome_verdict)" %.0f)" \
      "$(failing_cell "$label" outcome_deadline_passed %.0f)" \
      "$(failing_cell "$label" failing_other_errors %.0f)" \
      "$(failing_cell "$label" attempts_most %.0f)" \
      "$(failing_cell "$label" over_deadline_s %.1f)" \
      "$(failing_cell "$label" late_over_1s %.0f)" \
      "$(fmt "$(runs_derived "$label" failing_available_percent | median)" %.1f)" \
      "$(fmt "$(med "$label" console_worker)" %.0f)" "$(fmt "$(med "$label" probes)" %.0f)" \
      "$(fmt "$(med "$label" hedges_sent)" %.0f)"
  done
  echo
  echo "**Goals** (defaults; $noise)"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  label="section=failing case=reset setting=on"
  local most_text most_transfers most_state
  most_text=$(most "$label" service_most_requests_one_text)
  most_transfers=$(most "$label" attempts_most)
  most_state=$(most "$label" console_worker)
  goal "1. every line reset: at most 3 requests for any line, at the service (the most of $outage_reps runs)" \
    "$(fmt "$most_text" %.0f)" "$(at_most "$most_text" 3)"
  goal "1. the same: at most 3 transfers of any line, the component's count (the most of $outage_reps runs)" \
    "$(fmt "$most_transfers" %.0f)" "$(at_most "$most_transfers" 3)"
  goal "1. the same: under 20 service-state console lines (the most of $outage_reps runs)" \
    "$(fmt "$most_state" %.0f)" "$(below "$most_state" 20)"
  for retry_after in "${busy_retry_afters[@]}"; do
    label="section=failing case=busy retry_after=$retry_after setting=on"
    local ratio
    ratio=$(failing_most "$label" failing_requests_per_line_seen)
    goal "2. 503 to all, Retry-After $retry_after: requests ÷ lines sent at most 1.25 (the most of $outage_reps runs)" \
      "$(fmt "$ratio" %.3f)" "$(at_most "$ratio" 1.25)"
  done
  label="section=failing case=flap setting=on"
  local late
  late=$(most "$label" outcome_deadline_passed)
  goal "3. flapping 200/200 ms: no DeadlinePassed (the most of $outage_reps runs)" \
    "$(fmt "$late" %.0f)" "$([ "$late" = 0 ] && echo 1)"
}

