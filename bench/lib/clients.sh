# shellcheck shell=bash disable=SC2034,SC2154 # globals shared with the scripts that source this file
# The clients every section measures with: quillon's bursts, curl's parallel
# engine and wrk on the same URLs, and callgrind's count of instructions.
# Sourced by bench/lib/common.sh; raw runs go to $results, their files to $work.

# quillon's 10,000-line burst (or --count after the address): SECTION TOOL REP ADDRESS [BENCH-OPTION]...
burst_quillon() {
  local section=$1 tool=$2 rep=$3 address=$4 line
  shift 4
  line=$(run_quillon "section=$section tool=$tool rep=$rep" 300 "$bench" --address "$address" \
    --count "$burst_count" --bad-word "$bad_word" --timeout 240 "$@")
  if [ -z "$(field "$line" good)" ]; then
    record "$section" "$tool" "$rep" 0 "$burst_count"
    return
  fi
  # Failures: lines whose verdict is not the expected one, Error and lost ones included.
  record "$section" "$tool" "$rep" "$(field "$line" verdicts_per_s)" "$(field "$line" wrong)"
}

# The same URLs for every client, from the component's own cleaning: the
# bench's numbered lines (--count N) or a workload's (--workload FILE).
write_url_lists() {
  local name=$1 address=$2 host_part
  shift 2
  host_part=${address%/check}
  "$bench" --address "$address" --bad-word "$bad_word" --print-urls "$@" >"$work/urls-$name.txt"
  sed 's/.*/url = "&"/' "$work/urls-$name.txt" >"$work/urls-$name.curl"
  sed "s|^$host_part||" "$work/urls-$name.txt" >"$work/paths-$name.txt"
}

# A one-URL fetch: curl's start-up, taken off its burst times as quillon's is not counted.
curl_startup_seconds() {
  local start end
  for _ in 1 2 3 4 5; do
    start=$(now)
    curl --silent --max-time 10 -o /dev/null "$1" || true
    end=$(now)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
  done | median
}

# curl's parallel engine on the same URLs; extra arguments pick the connection handling.
burst_curl() {
  local section=$1 tool=$2 rep=$3 list=$4 start end answered urls
  shift 4
  urls=$(wc -l <"$work/urls-$list.txt")
  start=$(now)
  timeout 300 curl --parallel --parallel-immediate --parallel-max "$curl_parallel_max" \
    --silent --no-progress-meter --max-time 10 "$@" -w '%{stderr}%{http_code}\n' \
    -K "$work/urls-$list.curl" >/dev/null 2>"$work/curl-codes.txt" || true
  end=$(now)
  answered=$(grep -c '^200$' "$work/curl-codes.txt" || true)
  record "$section" "$tool" "$rep" "$(awk -v a="$answered" -v s="$start" -v e="$end" \
    -v u="$curl_startup" 'BEGIN { printf "%.1f", a / (e - s - u) }')" "$((urls - answered))"
}

# wrk for a fixed time, cycling through the paths of a URL list (bench/paths.lua).
burst_wrk() {
  local section=$1 tool=$2 rep=$3 list=$4 url=$5 threads=$6 run_time=$7 report rate errors
  report=$(QUILLON_BENCH_PATHS="$work/paths-$list.txt" timeout 60 wrk -t "$threads" \
    -c "$wrk_connections" -d "$run_time" --timeout 10s -s "$root/bench/paths.lua" "$url" 2>&1) ||
    true
  echo "$report" >>"$work/wrk-runs.txt"
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")
  errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }
                /Non-2xx/ { print $NF }' <<<"$report" | awk '{ s += $1 } END { print s + 0 }')
  record "$section" "$tool" "$rep" "${rate:-0}" "$errors"
}

# Connections and handshakes nginx logged over https since the log was
# emptied: "connections=N full=F resumed=R".
tls_handshakes() {
  awk '!($1 in seen) { seen[$1] = 1; n++; if ($2 == "r") r++; else f++ }
       END { printf "connections=%d full=%d resumed=%d\n", n, f, r }' "$1"
}

# The bundle given as CURL_CA_BUNDLE: the bench CA alone, or the whole system's store with it.
trust_bundle() {
  case "$1" in
    file) echo "$tls_dir/ca.crt" ;;
    system) echo "$tls_dir/system-bundle.pem" ;;
  esac
}

callgrind_variant_args() {
  case "$1" in
    default | request-id) ;;
    no-reuse) echo --no-reuse ;;
    small-default) echo --min-starts 16 --starts-per-second 0 --in-flight 16 ;;
    small-no-reuse) echo --no-reuse --min-starts 16 --starts-per-second 0 --in-flight 16 ;;
    no-request-id) echo --no-request-id ;;
    cache-off-request-id | not-echoed-request-id) echo --cache-off ;;
    cache-off-no-request-id | not-echoed-no-request-id) echo --cache-off --no-request-id ;;
  esac
}

# Instructions of one run under callgrind; LIBRARY_PATH_FOR_RUN picks the libcurl.
# VARIANT N FILE [ADDRESS BENCH-OPTION...]: nginx's fixed Good verdict unless
# another address and the options that check its verdicts follow.
callgrind_total() {
  local variant=$1 n=$2 file=$3 address=${4:-${nginx_address:-}} expectation=(--expect-good)
  [ $# -gt 3 ] && expectation=("${@:5}")
  # shellcheck disable=SC2046
  env ${LIBRARY_PATH_FOR_RUN:+LD_LIBRARY_PATH=$LIBRARY_PATH_FOR_RUN} timeout 600 \
    valgrind --tool=callgrind --callgrind-out-file="$file" "$bench" --address "$address" \
    --count "$n" "${expectation[@]}" --timeout 500 $(callgrind_variant_args "$variant") \
    >/dev/null 2>"$file.log" || true
  awk '/^(summary|totals):/ { print $2; exit }' "$file"
}
