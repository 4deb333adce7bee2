# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The outages' tables (outages.md) from the results of bench/sections/outages.
# Sourced by bench/report, which loads the section's facts first.

# Outcomes other than a verdict, a passed deadline and a failed transfer.
other_outcomes() {
  tr ' ' '\n' <<<"$1" | awk -F= '/^outcome_/ && $1 != "outcome_verdict" &&
    $1 != "outcome_deadline_passed" && $1 != "outcome_transfer_failed" { s += $2 }
    END { print s + 0 }'
}

snapshot_share_percent() {
  awk -v s="$(field "$1" snapshot_total_us)" -v u="$(field "$1" update_total_us)" \
    'BEGIN { if (u > 0) printf "%.6f\n", 100 * s / u }'
}

snapshot_mean_micros() {
  awk -v s="$(field "$1" snapshot_total_us)" -v n="$(field "$1" snapshots)" \
    'BEGIN { if (n > 0) printf "%.4f\n", s / n }'
}

# How far past the deadline the run's slowest line came back, beyond one tick
# and the run's longest Update: a line is handed back inside an Update, after
# what that Update did before it.
late_beyond_allowance() {
  awk -v o="$(field "$1" over_deadline_ms)" -v u="$(field "$1" update_max_us)" \
    'BEGIN { if (o != "nan" && o != "") printf "%.3f\n", o - 1000 / 60 - u / 1000 }'
}

update_micros_per_verdict() {
  awk -v u="$(field "$1" update_total_us)" -v b="$(field "$1" back)" \
    'BEGIN { if (b > 0) printf "%.3f\n", u / b }'
}

outage_setting_name() {
  case "$1" in
    default) echo "defaults" ;;
    fail-at-once) echo "1.1 settings (--fail-at-once)" ;;
  esac
}

write_outage_tables() {
  local setting label host lines
  echo "Run of $run_date, $outage_minutes min; machine: $cpus CPUs," \
    "$cpu_model, Linux $kernel," \
    "$libcurl; load average" \
    "$outage_load_before before, $outage_load_after after. Every figure is the median of" \
    "$outage_reps repetitions unless it says otherwise."
  [ "$outage_scale" != 1 ] && echo "**Trial run: the reference service's outages and their deadline times $outage_scale.**"
  echo
  echo "**1. The reference service killed (SIGKILL) $outage_lead s into the run, started again on"
  echo "the same port $reference_outage s later**: a 60 Hz host at 100 lines/s for" \
    "$(seconds_sum "$outage_lead" "$reference_outage" "$outage_tail") s; the two settings"
  echo "at the same time, each against its own service, killed and started together (medians of"
  echo "$outage_reps; the lateness also the worst of them)."
  echo
  echo "| setting | lines said | back | not back | Verdict | DeadlinePassed | TransferFailed |" \
    "other outcomes | longest time taken ms | longest − deadline ms (worst) | longest Update ms |" \
    "worker's console lines | per-line console lines |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${outage_settings[@]}"; do
    label="section=outage case=reference setting=$setting"
    local late="no deadline"
    if [ "$setting" = default ]; then
      late="$(fmt "$(med "$label" over_deadline_ms)" %.1f) ($(fmt "$(most "$label" over_deadline_ms)" %.1f))"
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$(outage_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
      "$(fmt "$(med "$label" back)" %.0f)" "$(fmt "$(med "$label" missing)" %.0f)" \
      "$(fmt "$(med "$label" outcome_verdict)" %.0f)" \
      "$(fmt "$(med "$label" outcome_deadline_passed)" %.0f)" \
      "$(fmt "$(med "$label" outcome_transfer_failed)" %.0f)" \
      "$(fmt "$(runs_derived "$label" other_outcomes | median)" %.0f)" \
      "$(fmt "$(med "$label" time_taken_max_ms)" %.1f)" "$late" \
      "$(micros_as_ms "$(med "$label" update_max_us)")" \
      "$(fmt "$(med "$label" console_worker)" %.0f)" "$(fmt "$(med "$label" console_per_line)" %.0f)"
  done
  echo
  echo "**2. nginx (keep-alive) restarted: SIGTERM (its fast shutdown), a new nginx on the same"
  echo "port $restart_gap s after the old one ended**, $restart_where; a 60 Hz host at 1,000"
  echo "lines/s for $(seconds_sum "$restart_lead" "$restart_gap" "$restart_tail") s, the restart" \
    "$restart_lead s in; the two settings at the same time, each against its own nginx"
  echo "(medians of $outage_reps; Error also the most of them)."
  echo
  echo "| setting | lines said | back | Error (most) | TransferFailed | DeadlinePassed |" \
    "other outcomes | retries | longest time taken ms | worker's console lines |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${outage_settings[@]}"; do
    label="section=outage case=restart setting=$setting"
    printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s |\n' \
      "$(outage_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
      "$(fmt "$(med "$label" back)" %.0f)" "$(fmt "$(med "$label" error)" %.0f)" \
      "$(fmt "$(most "$label" error)" %.0f)" \
      "$(fmt "$(med "$label" outcome_transfer_failed)" %.0f)" \
      "$(fmt "$(med "$label" outcome_deadline_passed)" %.0f)" \
      "$(fmt "$(runs_derived "$label" other_outcomes | median)" %.0f)" \
      "$(fmt "$(med "$label" retries)" %.0f)" "$(fmt "$(med "$label" time_taken_max_ms)" %.1f)" \
      "$(fmt "$(med "$label" console_worker)" %.0f)"
  done
  echo
  echo "**3. The console through $console_outage s without the service**: eight hosts at the same"
  echo "time, each with a reference service of its own. With lines: 100 lines/s, the service"
  echo "killed after $outage_lead s. With no chat lines: the host starts while the service is away"
  echo "(a worker that sends nothing learns of an outage only from its probe). Every service back"
  echo "after $console_outage s, the runs end $outage_tail s later; medians of $outage_reps (the"
  echo "worker's lines also the most of them)."
  echo
  echo "| host | chat lines | setting | worker's console lines (most) | went away | cannot connect |" \
    "still cannot connect | available | other | per-line console lines | probes |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for host in 60 0; do
    for lines in 0 100; do
      for setting in "${outage_settings[@]}"; do
        label="section=outage case=console host=$host lines=$lines setting=$setting"
        printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s | %s |\n' \
          "$([ "$host" = 0 ] && echo "busy loop" || echo "60 Hz")" \
          "$([ "$lines" = 0 ] && echo none || echo "$lines/s")" "$(outage_setting_name "$setting")" \
          "$(fmt "$(med "$label" console_worker)" %.0f)" "$(fmt "$(most "$label" console_worker)" %.0f)" \
          "$(fmt "$(med "$label" console_unavailable)" %.0f)" \
          "$(fmt "$(med "$label" console_cannot_connect)" %.0f)" \
          "$(fmt "$(med "$label" console_still_cannot_connect)" %.0f)" \
          "$(fmt "$(med "$label" console_available)" %.0f)" \
          "$(fmt "$(med "$label" console_other_worker)" %.0f)" \
          "$(fmt "$(med "$label" console_per_line)" %.0f)" "$(fmt "$(med "$label" probes)" %.0f)"
      done
    done
  done
  echo
  echo "**4. nginx answering 429 with \`Retry-After: 1\` for $busy_seconds s** ($busy_lead s into"
  echo "the run), 127.0.0.1; a 60 Hz host at 100 lines/s for" \
    "$(seconds_sum "$busy_lead" "$busy_seconds" "$busy_tail") s; the two settings at the same"
  echo "time against the same nginx (medians of $outage_reps; Error and ServiceBusy also the most)."
  echo
  echo "| setting | lines said | Verdict | Error (most) | ServiceBusy (most) | retries |" \
    "longest time taken ms (most) | deadline ms |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "${outage_settings[@]}"; do
    label="section=outage case=busy setting=$setting"
    printf '| %s | %s | %s | %s (%s) | %s (%s) | %s | %s (%s) | %s |\n' \
      "$(outage_setting_name "$setting")" "$(fmt "$(med "$label" said)" %.0f)" \
      "$(fmt "$(med "$label" outcome_verdict)" %.0f)" "$(fmt "$(med "$label" error)" %.0f)" \
      "$(fmt "$(most "$label" error)" %.0f)" "$(fmt "$(med "$label" outcome_service_busy)" %.0f)" \
      "$(fmt "$(most "$label" outcome_service_busy)" %.0f)" "$(fmt "$(med "$label" retries)" %.0f)" \
      "$(fmt "$(med "$label" time_taken_max_ms)" %.1f)" "$(fmt "$(most "$label" time_taken_max_ms)" %.1f)" \
      "$(med "$label" deadline_ms | sed 's/^0$/none/')"
  done
  echo
  local with="section=outage case=snapshot run=with" without="section=outage case=snapshot run=without"
  echo "**5. A snapshot every tick**: \`TakeSnapshot()\` after every \`Update\`, timed on its own; a"
  echo "60 Hz host at 2,000 lines/s for 10 s against nginx on 127.0.0.1; $snapshot_reps runs with"
  echo "and $snapshot_reps without, alternating; medians, ratios per repetition against the run"
  echo "without in the same repetition, median (min–max). At a fixed rate the verdicts/s follow"
  echo "the rate; a cost would show first in the Update time per verdict."
  echo
  echo "| run | verdicts/s | ÷ without | Update µs per verdict | ÷ without |" \
    "snapshot time ÷ Update time | snapshot µs: mean, longest |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  printf '| with a snapshot every tick | %s | %s | %s | %s | %s %% | %s, %s |\n' \
    "$(fmt "$(med "$with" verdicts_per_s)" %.1f)" \
    "$(range_cell "$(paired_ratio "$with" "$without" verdicts_per_s)" %.4f)" \
    "$(fmt "$(runs_derived "$with" update_micros_per_verdict | median)" %.2f)" \
    "$(range_cell "$(paired_ratio "$with" "$without" update_per_verdict)" %.3f)" \
    "$(range_cell "$(runs_derived "$with" snapshot_share_percent | stats)" %.3f)" \
    "$(fmt "$(runs_derived "$with" snapshot_mean_micros | median)" %.2f)" \
    "$(fmt "$(most "$with" snapshot_max_us)" %.1f)"
  printf '| without | %s | 1 | %s | 1 | – | – |\n' "$(fmt "$(med "$without" verdicts_per_s)" %.1f)" \
    "$(fmt "$(runs_derived "$without" update_micros_per_verdict | median)" %.2f)"
  echo
  local full="section=outage case=queue queued=$queue_count" none="section=outage case=queue queued=0"
  echo "**6. $(thousands "$queue_count") lines queued while the service is down**, against none: a 60 Hz host"
  echo "for $queue_seconds s, nothing listening at the address, a deadline of $queue_deadline_ms ms so"
  echo "that the lines pass it within the run; $outage_reps runs of each, alternating; medians,"
  echo "ratios per repetition against the run with none, median (min–max)."
  echo
  echo "| lines queued | longest Update ms (its CPU) | ÷ none queued | Update p99 ms | lines back |" \
    "DeadlinePassed | longest − deadline ms | worker's console lines |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  for label in "$full" "$none"; do
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(thousands "$(field "$label" queued)")" \
      "$(longest_cell "$(med "$label" update_max_us)" "$(med "$label" longest_update_cpu_us)")" \
      "$([ "$label" = "$full" ] && range_cell "$(paired_ratio "$full" "$none" update_max_us)" %.1f || echo 1)" \
      "$(micros_as_ms "$(med "$label" update_p99_us)")" "$(fmt "$(med "$label" back)" %.0f)" \
      "$(fmt "$(med "$label" outcome_deadline_passed)" %.0f)" \
      "$(fmt "$(med "$label" over_deadline_ms)" %.1f)" "$(fmt "$(med "$label" console_worker)" %.0f)"
  done
  echo
  echo "**Goals** (defaults)"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  label="section=outage case=reference setting=default"
  local worst beyond missing
  worst=$(most "$label" over_deadline_ms)
  beyond=$(runs_derived "$label" late_beyond_allowance | stats | cut -d' ' -f3)
  missing=$(runs_field "$label" missing | awk '{ s += $1 } END { print s + 0 }')
  goal "1. $reference_outage s outage, 100 lines/s: every line back, none later after its deadline than one tick (16.7 ms) and that run's longest Update (all $outage_reps)" \
    "worst $(fmt "$worst" %.1f) ms after, $(fmt "$beyond" %.1f) ms beyond that; $missing not back" \
    "$([ "$missing" = 0 ] && at_most "$beyond" 0 | grep -q 1 && echo 1)"
  label="section=outage case=restart setting=default"
  local errors
  errors=$(most "$label" error)
  goal "2. $restart_gap s restart at 1,000 lines/s, $([ -n "$restart_ns" ] && echo remote || echo 127.0.0.1): 0 Error (the most of $outage_reps; 1.1 settings: $(fmt "$(med "section=outage case=restart setting=fail-at-once" error)" %.0f))" \
    "$(fmt "$errors" %.0f)" "$([ "$errors" = 0 ] && echo 1)"
  local loudest=0 value
  for host in 60 0; do
    for lines in 0 100; do
      value=$(most "section=outage case=console host=$host lines=$lines setting=default" console_worker)
      loudest=$(awk -v a="$loudest" -v b="$value" 'BEGIN { print (b > a) ? b : a }')
    done
  done
  goal "3. $console_outage s outage: under 10 worker's console lines, every host, with and without lines (the most of $outage_reps)" \
    "$(fmt "$loudest" %.0f)" "$(below "$loudest" 10)"
  label="section=outage case=busy setting=default"
  local busy_errors busy_late busy_said busy_back busy_deadline
  busy_deadline=$(med "$label" deadline_ms)
  busy_errors=$(runs_field "$label" error | awk '{ s += $1 } END { print s + 0 }')
  busy_late=$(most "$label" time_taken_max_ms)
  busy_said=$(runs_field "$label" said | awk '{ s += $1 } END { print s + 0 }')
  busy_back=$(runs_field "$label" outcome_verdict | awk '{ s += $1 } END { print s + 0 }')
  goal "4. 429 for $busy_seconds s: every line a verdict within its deadline (all $outage_reps)" \
    "$busy_back of $busy_said verdicts, $busy_errors Error, longest $(fmt "$busy_late" %.1f) ms" \
    "$([ "$busy_errors" = 0 ] && [ "$busy_back" = "$busy_said" ] && below "$busy_late" "$busy_deadline" | grep -q 1 && echo 1)"
  local share ratio_range
  share=$(runs_derived "$with" snapshot_share_percent | median)
  goal "5. a snapshot every tick: snapshot time under 1 % of Update time (median of $snapshot_reps)" \
    "$(fmt "$share" %.3f) %" "$(below "$share" 1)"
  ratio_range=$(paired_ratio "$with" "$without" verdicts_per_s)
  goal "5. the same: verdicts/s unchanged (the per-repetition ratios' min–max holds 1)" \
    "$(range_cell "$ratio_range" %.4f)" \
    "$(awk -v r="$ratio_range" 'BEGIN { split(r, v, " ")
      print (v[1] != "nan" && v[2] + 0 <= 1 && v[3] + 0 >= 1) ? 1 : 0 }')"
  local longest
  longest=$(med "$full" update_max_us)
  goal "6. $(thousands "$queue_count") lines queued while the service is down: longest Update under 2 ms (median of $outage_reps; with none queued: $(fmt "$(med "$none" update_max_us)" %.0f) µs)" \
    "$(fmt "$longest" %.0f) µs" "$(below "$longest" 2000)"
}
