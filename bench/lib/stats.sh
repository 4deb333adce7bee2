# shellcheck shell=bash disable=SC2034,SC2154 # globals shared with the scripts that source this file
# Figures from the saved results of one section, in the folder $results:
# medians, ratios per repetition, sums, and the cells and goal lines of the
# tables. Sourced by the sections (through bench/lib/common.sh) and by bench/report.

# One key's value of a key=value line.
field() {
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"
}

now() {
  echo "$EPOCHREALTIME"
}

# Reads numbers, one a line; prints "median min max" (nan when there are none).
stats() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan nan"; exit }
                  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                  print m, v[1], v[NR] }'
}

median() {
  stats | cut -d' ' -f1
}

sum_of() {
  awk '{ s += $1 } END { print s + 0 }'
}

# Median of one field over the runs whose label starts with the given words.
quillon_median() {
  local label=$1 key=$2
  grep -F "$label " "$results/quillon-runs.txt" | while read -r line; do field "$line" "$key"; done |
    median
}

quillon_max() {
  local label=$1 key=$2
  grep -F "$label " "$results/quillon-runs.txt" | while read -r line; do field "$line" "$key"; done |
    stats | cut -d' ' -f3
}

quillon_sum() {
  local label=$1 key=$2
  grep -F "$label " "$results/quillon-runs.txt" | while read -r line; do field "$line" "$key"; done |
    awk '{ s += $1 } END { print s + 0 }'
}

# The runs labelled LABEL, whole.
outage_runs() {
  grep -F "$1 " "$results/quillon-runs.txt" || true
}

# One field of every run labelled LABEL, one a line.
runs_field() {
  local line
  outage_runs "$1" | while read -r line; do field "$line" "$2"; done
}

# What FUNCTION makes of every run labelled LABEL, one a line.
runs_derived() {
  local line
  outage_runs "$1" | while read -r line; do "$2" "$line"; done
}

med() {
  runs_field "$1" "$2" | median
}

most() {
  runs_field "$1" "$2" | stats | cut -d' ' -f3
}

# Per-repetition ratios of one tool's rate to another's in the same section: "median min max".
ratio_stats() {
  awk -F'\t' -v s="$1" -v a="$2" -v b="$3" '$1 == s && $2 == a { x[$3] = $4 }
      $1 == s && $2 == b { y[$3] = $4 }
      END { for (r in x) if (r in y && y[r] > 0) print x[r] / y[r] }' "$results/runs.tsv" | stats
}

# "median (min–max)" of a ratio over the repetitions.
ratio_cell() {
  read -r m lo hi <<<"$(ratio_stats "$@")"
  if [ "$m" = nan ]; then
    echo "–"
  else
    printf '%.2f (%.2f–%.2f)' "$m" "$lo" "$hi"
  fi
}

# ratio_cell, and 1 for the peer itself.
ratio_to_peer_cell() {
  if [ "$2" = "$3" ]; then
    echo 1
  else
    ratio_cell "$@"
  fi
}

rate_median() {
  awk -F'\t' -v s="$1" -v t="$2" '$1 == s && $2 == t { print $4 }' "$results/runs.tsv" | median
}

failures_sum() {
  awk -F'\t' -v s="$1" -v t="$2" '$1 == s && $2 == t { n += $5 } END { print n + 0 }' \
    "$results/runs.tsv"
}

# Per-repetition ratios of KEY (or update_per_verdict) between the runs
# labelled A and those labelled B: "median min max".
paired_ratio() {
  local a=$1 b=$2 key=$3
  { outage_runs "$a" | sed 's/^/A /'; outage_runs "$b" | sed 's/^/B /'; } | awk -v k="$key" '
    { rep = ""; v = ""; u = ""; n = ""
      for (i = 2; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "rep" && rep == "") rep = kv[2]
        if (kv[1] == k) v = kv[2]
        if (kv[1] == "update_total_us") u = kv[2]
        if (kv[1] == "back") n = kv[2]
      }
      if (k == "update_per_verdict") v = n > 0 ? u / n : ""
      if ($1 == "A") a[rep] = v; else b[rep] = v }
    END { for (r in a) if (r in b && b[r] > 0) print a[r] / b[r] }' | stats
}

# Per-repetition differences of KEY between the runs labelled A and those labelled B: "median min max".
paired_difference() {
  local a=$1 b=$2 key=$3
  { outage_runs "$a" | sed 's/^/A /'; outage_runs "$b" | sed 's/^/B /'; } | awk -v k="$key" '
    { rep = ""; v = ""
      for (i = 2; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "rep" && rep == "") rep = kv[2]
        if (kv[1] == k) v = kv[2]
      }
      if ($1 == "A") a[rep] = v; else b[rep] = v }
    END { for (r in a) if (r in b) print a[r] - b[r] }' | stats
}

# Instructions per verdict of a callgrind variant: N = callgrind_count minus N = 0, medians.
instructions_per_verdict() {
  local burst startup
  burst=$(awk -F'\t' -v v="$1" -v n="$callgrind_count" '$1 == v && $2 == n { print $4 }' \
    "$results/callgrind.tsv" | median)
  startup=$(awk -F'\t' -v v="$1" '$1 == v && $2 == 0 { print $4 }' "$results/callgrind.tsv" |
    median)
  awk -v b="$burst" -v s="$startup" -v n="$callgrind_count" 'BEGIN { printf "%.0f", (b - s) / n }'
}

# One figure of the summary make_chat_workload gave of the workload NAME.
workload_figure() {
  field "$(cat "$results/$1.summary")" "$2"
}

# One field of the counts of the stray service (bench/stray_service) labelled LABEL.
stray_count() {
  field "$(grep -F "$1 " "$results/stray-services.txt" | tail -n 1)" "$2"
}

percent_of() {
  awk -v a="$(field "$1" "$2")" -v b="$(field "$1" "$3")" \
    'BEGIN { if (b > 0) printf "%.3f\n", 100 * a / b }'
}

fmt() {
  awk -v v="$1" -v f="$2" 'BEGIN { if (v == "nan" || v == "") print "–"; else printf f, v }'
}

micros_as_ms() {
  awk -v v="$1" 'BEGIN { if (v == "nan" || v == "") print "–"; else printf "%.3f", v / 1000 }'
}

# "wall (CPU)" of a longest Update: CPU far below wall means the machine ran something else.
longest_cell() {
  awk -v w="$1" -v c="$2" 'BEGIN { if (w == "nan" || w == "") print "–";
                                   else printf "%.3f (%.3f)", w / 1000, c / 1000 }'
}

# "median (min–max)" of a "median min max" line in the printf FORMAT given.
range_cell() {
  read -r m lo hi <<<"$1"
  if [ "$m" = nan ]; then
    echo "–"
  else
    # shellcheck disable=SC2059 # the format is the caller's
    printf "$2 ($2–$2)" "$m" "$lo" "$hi"
  fi
}

# 1000000 as 1,000,000.
thousands() {
  sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"
}

# Seconds times the outages' scale (--outage-scale), for trial runs.
scaled() {
  awk -v s="$1" -v f="$outage_scale" 'BEGIN { printf "%g", s * f }'
}

seconds_sum() {
  awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%g", s }' "$@"
}

# Goal lines: description, figure, met (1) or not (0).
goal() {
  printf '| %s | %s | %s |\n' "$1" "$2" "$([ "$3" = 1 ] && echo met || echo "**not met**")"
}

at_most() {
  awk -v v="$1" -v l="$2" 'BEGIN { print (v != "" && v != "nan" && v + 0 <= l + 0) ? 1 : 0 }'
}

below() {
  awk -v v="$1" -v l="$2" 'BEGIN { print (v != "" && v != "nan" && v + 0 < l + 0) ? 1 : 0 }'
}
