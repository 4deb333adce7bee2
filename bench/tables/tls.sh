# shellcheck shell=bash disable=SC2154 # the section's facts and the globals of bench/report
# The tables of TLS handshakes and their cost (tls.md) from the results of
# bench/sections/tls. Sourced by bench/report, which loads the section's facts first.

# Percent of a run's handshakes that resumed, counted by the server with the PREFIX given.
tls_resumed_percent() {
  awk -v f="$(field "$1" "$2_full")" -v r="$(field "$1" "$2_resumed")" \
    'BEGIN { if (f + r > 0) printf "%.1f\n", 100 * r / (f + r) }'
}

tls_service_resumed_percent() {
  tls_resumed_percent "$1" service
}

tls_nginx_resumed_percent() {
  tls_resumed_percent "$1" nginx
}

# "median (min–max)" of one field over the runs labelled LABEL.
tls_range() {
  range_cell "$(runs_field "$1" "$2" | stats)" "$3"
}

# "median (min–max)" of what FUNCTION makes of each run labelled LABEL.
tls_derived_range() {
  range_cell "$(runs_derived "$1" "$2" | stats)" "$3"
}

# KEY of the runs labelled LABEL over those labelled PEER, per repetition:
# "median (min–max)", 1 for the peer itself.
tls_ratio_cell() {
  if [ "$1" = "$2" ]; then
    echo 1
  else
    range_cell "$(paired_ratio "$1" "$2" "$3")" %.2f
  fi
}

tls_burst_row() {
  local label=$1 service=$2 setting=$3 counter=$4 peer=$5
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$service" "$setting" \
    "$(fmt "$(med "$label" "${counter}_full")" %.0f)" \
    "$(fmt "$(med "$label" "${counter}_resumed")" %.0f)" \
    "$(tls_range "$label" "${counter}_full" %.0f)" \
    "$(longest_cell "$(med "$label" update_max_us)" "$(med "$label" longest_update_cpu_us)")" \
    "$(tls_ratio_cell "$label" "$peer" longest_update_cpu_us)" \
    "$(fmt "$(med "$label" verdicts_per_s)" %.0f)" \
    "$(fmt "$(med "$label" error)" %.0f)"
}

write_tls_tables() {
  local off="section=tls row=service-burst resumption=off"
  local on="section=tls row=service-burst resumption=on"
  local both="section=tls row=nginx-burst protocols=tls12-13"
  local tls12="section=tls row=nginx-burst protocols=tls12"
  local short="section=tls row=nginx-h2 keepalive_requests=$tls_short_keepalive"
  local long="section=tls row=nginx-h2 keepalive_requests=$tls_long_keepalive"
  local file="section=tls row=first-update trust=file"
  local setting label
  echo "Run of $run_date, $tls_minutes min; machine: $cpus CPUs, $cpu_model, Linux $kernel," \
    "$libcurl, $nginx_version;" \
    "load average $tls_load_before before, $tls_load_after after."
  echo
  echo "**$(thousands "$tls_burst_count")-line bursts over HTTP/1.1 and https, 127.0.0.1** (quillon_bench"
  echo "--http1-only, the CA as a file; medians of $tls_reps runs, each pair alternating; handshakes"
  echo "counted by the server: the reference service's stop line, nginx's access log, each client"
  echo "connection once, the warm-up's included; each ratio against the other row of its pair in the"
  echo "same repetition, median (min–max))"
  echo
  echo "| server | TLS sessions | full handshakes | resumed | full handshakes (min–max) | longest Update ms (its CPU) | longest Update CPU ÷ the pair's other | verdicts/s | Error (median) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  tls_burst_row "$off" "reference service (TLS 1.3)" "resumption off (--no-session-resumption)" \
    service "$on"
  tls_burst_row "$on" "reference service (TLS 1.3)" "resumed (the default)" service "$on"
  tls_burst_row "$both" "nginx, deploy/nginx.conf" "TLS 1.2 and 1.3 offered (TLS 1.3 taken)" \
    nginx "$tls12"
  tls_burst_row "$tls12" "nginx, deploy/nginx.conf" "TLS 1.2 alone (nginx 1.22's default)" nginx \
    "$tls12"
  echo
  echo "**HTTP/2 through nginx** (deploy/nginx.conf, TLS 1.3): $tls_rate lines/s from a $tls_tick_hz Hz"
  echo "host for $tls_duration s; client connections end after keepalive_requests answers; medians of"
  echo "$tls_reps runs, alternating; connections and handshakes from nginx's access log, the"
  echo "warm-up's connection included; each ratio against the committed $(thousands "$tls_long_keepalive") in the same repetition"
  echo
  echo "| keepalive_requests | connections | full handshakes | resumed | longest Update ms (its CPU) | longest Update CPU ÷ $(thousands "$tls_long_keepalive")'s | verdict p99 ms | verdict p99 ÷ $(thousands "$tls_long_keepalive")'s | Error | not back |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for setting in "$tls_short_keepalive" "$tls_long_keepalive"; do
    label="section=tls row=nginx-h2 keepalive_requests=$setting"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(thousands "$setting")" \
      "$(fmt "$(med "$label" nginx_connections)" %.0f)" \
      "$(fmt "$(med "$label" nginx_full)" %.0f)" \
      "$(fmt "$(med "$label" nginx_resumed)" %.0f)" \
      "$(longest_cell "$(med "$label" update_max_us)" "$(med "$label" longest_update_cpu_us)")" \
      "$(tls_ratio_cell "$label" "$long" longest_update_cpu_us)" \
      "$(fmt "$(med "$label" latency_p99_ms)" %.1f)" \
      "$(tls_ratio_cell "$label" "$long" latency_p99_ms)" \
      "$(fmt "$(med "$label" error)" %.0f)" \
      "$(fmt "$(med "$label" missing)" %.0f)"
  done
  echo
  echo "**A filter's first Updates over https** (against the reference service, warm-up line and a"
  echo "$tls_first_update_count-line burst; \"system store\" is Debian's /etc/ssl/certs bundle with the bench CA"
  echo "appended, $system_ca_count certificates, given as CURL_CA_BUNDLE, which libcurl reads as the"
  echo "system's store; \"CA file\" is the host's CA file setting; medians of $tls_reps runs,"
  echo "alternating; each ratio against the CA file in the same repetition)"
  echo
  echo "| trust | very first Update ms (its CPU) | longest Update before the first verdict ms (its CPU): the one that sets up TLS | its CPU ÷ the CA file's |"
  echo "|---|---:|---:|---:|"
  for setting in system file; do
    label="section=tls row=first-update trust=$setting"
    printf '| %s | %s | %s | %s |\n' \
      "$([ "$setting" = system ] && echo "system store ($system_ca_count CAs)" || echo "CA file")" \
      "$(longest_cell "$(med "$label" first_update_us)" "$(med "$label" first_update_cpu_us)")" \
      "$(longest_cell "$(med "$label" warmup_update_max_us)" \
        "$(med "$label" warmup_longest_update_cpu_us)")" \
      "$(tls_ratio_cell "$label" "$file" warmup_longest_update_cpu_us)"
  done
  echo
  echo "**Share of handshakes resumed**, counted by the server (median (min–max) of the runs; the"
  echo "first connection of a run has no session to resume)"
  echo
  echo "| server | runs | handshakes resumed % |"
  echo "|---|---|---:|"
  echo "| reference service | HTTP/1.1 bursts, resumption on | $(tls_derived_range "$on" tls_service_resumed_percent %.1f) |"
  echo "| reference service | first Updates, both trusts | $(tls_derived_range "section=tls row=first-update" tls_service_resumed_percent %.1f) |"
  echo "| nginx | HTTP/1.1 bursts, TLS 1.2 and 1.3 | $(tls_derived_range "$both" tls_nginx_resumed_percent %.1f) |"
  echo "| nginx | HTTP/1.1 bursts, TLS 1.2 alone | $(tls_derived_range "$tls12" tls_nginx_resumed_percent %.1f) |"
  echo "| nginx | HTTP/2, keepalive_requests $(thousands "$tls_short_keepalive") | $(tls_derived_range "$short" tls_nginx_resumed_percent %.1f) |"
}
