# shellcheck shell=bash disable=SC2034,SC2154 # globals shared with the scripts that source this file
# Where a section keeps what it measured, so that bench/report can render
# the tables again without measuring: OUT/results/SECTION/ holds its raw
# runs (runs.tsv, quillon-runs.txt and the like) and facts.txt, the settings
# and circumstances of the run as key=value lines (an array as one
# "key[]=value" line an element). Its working files (logs, consoles, nginx's
# folders) go to OUT/SECTION/. Sourced by the sections (through
# bench/lib/common.sh) and by bench/report.

# Starts the section NAME: prepares the bench (bench/lib/common.sh) unless
# bench/run has, empties the section's folders and notes the load and the
# time. The facts of its run get the PREFIX given (outage_minutes, ...).
begin_section() {
  section=$1
  fact_prefix=$2
  local tools
  read -ra tools <<<"${section_tools[$section]}"
  prepare_bench "${tools[@]}"
  work="$out/$section"
  results="$out/results/$section"
  rm -rf "$work" "$results"
  mkdir -p "$work" "$results"
  # The full run's figures describe other results once a section runs again.
  rm -f "$out/results/full-run.txt"
  section_start=$(date +%s)
  printf -v "${fact_prefix}_load_before" '%s' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# Ends the section: its minutes, the load after it and the machine, then the
# facts named, all into facts.txt.
end_section() {
  printf -v "${fact_prefix}_minutes" '%s' \
    "$(awk -v s="$section_start" -v e="$(date +%s)" 'BEGIN { printf "%.1f", (e - s) / 60 }')"
  printf -v "${fact_prefix}_load_after" '%s' "$(cut -d' ' -f1-3 /proc/loadavg)"
  note_machine
  save_facts "$results/facts.txt" run_date cpus cpu_model kernel libcurl curl_version nginx_version \
    "${fact_prefix}_minutes" "${fact_prefix}_load_before" "${fact_prefix}_load_after" "$@"
  if [ "$prepared" = 0 ]; then
    echo "== Saved in $results; bench/report renders the tables"
  fi
}

# The day and the machine the tables name.
note_machine() {
  run_date=$(date -u '+%-d %B %Y')
  cpus=$(nproc)
  cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  kernel=$(uname -r)
  libcurl=$(curl --version | head -n 1 | grep -o 'libcurl/[^ ]*' || true)
  curl_version=$(curl --version | head -n 1 | cut -d' ' -f2 || true)
  nginx_version=
  if command -v nginx >/dev/null; then
    nginx_version=$(nginx -v 2>&1 | sed 's/.*: //')
  fi
}

# Appends the variables named to FILE as facts.
save_facts() {
  local file=$1 name element
  shift
  for name in "$@"; do
    if [[ "$(declare -p "$name")" == "declare -a"* ]]; then
      local -n elements=$name
      for element in "${elements[@]}"; do
        printf '%s[]=%s\n' "$name" "$element" >>"$file"
      done
      unset -n elements
    else
      printf '%s=%s\n' "$name" "${!name}" >>"$file"
    fi
  done
}

add_to_fact_array() {
  local -n fact_array=$1
  fact_array+=("$2")
}

# Sets every variable of the facts FILE, as global as the caller's scope allows.
load_facts() {
  local fact_line fact_name
  local -A arrays_seen=()
  while IFS= read -r fact_line; do
    fact_name=${fact_line%%=*}
    if [[ ! "$fact_name" =~ ^[a-z_][a-z0-9_]*(\[\])?$ ]]; then
      echo "$me: $1: not a fact: $fact_line" >&2
      exit 1
    fi
    if [ "${fact_name%'[]'}" != "$fact_name" ]; then
      fact_name=${fact_name%'[]'}
      if [ -z "${arrays_seen[$fact_name]:-}" ]; then
        arrays_seen[$fact_name]=1
        declare -ga "$fact_name"
        local -n fresh_array=$fact_name
        fresh_array=()
        unset -n fresh_array
      fi
      add_to_fact_array "$fact_name" "${fact_line#*=}"
    else
      printf -v "$fact_name" '%s' "${fact_line#*=}"
    fi
  done <"$1"
}

# Every loopback run appends: section, tool, repetition, verdicts (or answers) per second, failures.
record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results/runs.tsv"
}

# Runs quillon_bench once; keeps its key=value line, labelled, in quillon-runs.txt.
run_quillon() {
  local label=$1 limit=$2 line
  shift 2
  line=$(timeout "$limit" "$@" | head -n 1) || true
  echo "$label $line" >>"$results/quillon-runs.txt"
  echo "$line"
}
