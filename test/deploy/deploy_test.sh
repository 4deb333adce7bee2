#!/usr/bin/env bash
# Three reference services behind nginx (deploy/run 3): the example host
# sends its chat through nginx over https (HTTP/2) while one instance is
# killed (SIGKILL). Every line must come back once, with its verdict and no
# Error; nginx must have passed each line on once, sent at least one request
# of the killed instance on to another, and logged no line's text.
#   deploy_test.sh DEPLOY_RUN SERVICE GAME_SERVER
set -euo pipefail

deploy_run=$1 service=$2 game_server=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-deploy-test.XXXXXX")
deploy_pid=
example_pid=
cleanup() {
  local pid
  for pid in $example_pid $deploy_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "deploy_test: $*" >&2
  for file in "$work"/deploy.out "$work"/deploy.err "$work"/example.out "$error_log"; do
    [ -f "$file" ] && { echo "--- $file" >&2; cat "$file" >&2; }
  done
  exit 1
}

# deploy/run's runtime directory goes inside this test's own.
TMPDIR=$work setpriv --pdeathsig KILL -- "$deploy_run" --service "$service" 3 \
  >"$work/deploy.out" 2>"$work/deploy.err" &
deploy_pid=$!
error_log=
for _ in $(seq 1 300); do
  grep -qx ready "$work/deploy.out" && break
  kill -0 "$deploy_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qx ready "$work/deploy.out" || fail "deploy/run did not get ready"

value() {
  sed -n "s/^$1 //p" "$work/deploy.out"
}
check_url=$(value check-url) ca_file=$(value ca-file)
access_log=$(value access-log) error_log=$(value error-log)
read -r _ _ victim_url _ victim_pid <<<"$(grep '^instance 2 ' "$work/deploy.out")"
victim=${victim_url#http://}
victim=${victim%%/*}

# The checks nginx passed on, one a line: "STATUS UPSTREAMS".
logged_lines() {
  sed -n 's/.*"GET \/check HTTP[^"]*" \([0-9]*\) .* upstream="\([^"]*\)".*/\1 \2/p' "$access_log"
}

# Each check's request id as it came to nginx and as the answer nginx passed back echoed it.
logged_ids() {
  sed -n 's/.*"GET \/check HTTP.* request_id="\([^"]*\)" echoed_id="\([^"]*\)"$/\1 \2/p' \
    "$access_log"
}

# Six seconds of chat, 180 lines a second; the kill comes once the victim has
# answered lines of it (nginx writes its log at least every second).
setpriv --pdeathsig KILL -- "$game_server" --ca-file "$ca_file" "$check_url" 6 \
  >"$work/example.out" 2>&1 &
example_pid=$!
for _ in $(seq 1 100); do
  [ "$(logged_lines | grep -c "^200 $victim\$" || true)" -ge 20 ] && break
  sleep 0.1
done
[ "$(logged_lines | grep -c "^200 $victim\$" || true)" -ge 20 ] ||
  fail "instance 2 ($victim) answered no lines before the kill"
kill -KILL "$victim_pid"
example_status=0
wait "$example_pid" || example_status=$?
example_pid=
cat "$work/example.out"

summary=$(grep '^quillon [^ ]*: ' "$work/example.out" || true)
hand_backs=$(grep '^hand-backs: ' "$work/example.out" || true)
said=$(sed -n 's/^quillon [^ ]*: \([0-9]*\) lines, .*/\1/p' <<<"$summary")
judged=$(sed -n 's/^quillon [^ ]*: [0-9]* lines, \([0-9]*\) good, \([0-9]*\) bad, .*/\1 + \2/p' \
  <<<"$summary")
[ "$example_status" -eq 0 ] || fail "the example host ended with status $example_status"
[ "${said:-0}" -gt 0 ] || fail "no summary line, or no lines said"
[ "$((judged))" -eq "$said" ] || fail "$said lines said, $((judged)) judged"
grep -q ', 0 error, 0 missing, 0 wrong;' <<<"$summary" || fail "lines with an Error, missing or wrong"
[ "$hand_backs" = "hand-backs: $said for $said lines said; 0 lines never back, 0 beyond one a line" ] ||
  fail "not every line handed back once: $hand_backs"
grep -qx 'ended instance 2 status 137' "$work/deploy.out" || fail "instance 2 was not killed"

# nginx logs a check for every line said and every probe, complete once a
# second has passed with nothing new.
probes=$(sed -n 's/^snapshot: .* probes \([0-9]*\),.*/\1/p' "$work/example.out")
[ -n "$probes" ] || fail "no probe count in the example's snapshot"
checks=$((said + probes))
for _ in $(seq 1 50); do
  [ "$(logged_lines | wc -l)" -ge "$checks" ] && break
  sleep 0.1
done
logged_lines >"$work/lines"
# One check a line said: a line quillon sent again would be logged twice, with an id of its own.
[ "$(wc -l <"$work/lines")" -eq "$checks" ] ||
  fail "nginx passed on $(wc -l <"$work/lines") checks for $said lines said and $probes probes"
[ "$(cut -d' ' -f1 "$work/lines" | sort -u)" = 200 ] || fail "a line's answer was not 200"
retried=$(grep -c "^200 $victim, [0-9.:]*\$" "$work/lines" || true)
[ "$retried" -ge 1 ] || fail "no request of the killed instance went on to another"
awk -v victim="$victim" '$1 == 200 && NF == 2 && $2 != victim { found = 1 } END { exit !found }' \
  "$work/lines" || fail "no line answered by the other instances alone"
logged_ids >"$work/ids"
[ "$(wc -l <"$work/ids")" -eq "$checks" ] || fail "nginx logged $(wc -l <"$work/ids") request ids for $checks checks"
[ -z "$(cut -d' ' -f1 "$work/ids" | sort | uniq -d)" ] || fail "a request id logged twice"
# The chat text travels in the query: nothing of it may reach the log.
[ "$(wc -l <"$access_log")" -eq "$checks" ] || fail "the access log has lines other than the checks"
! grep -q -e '?' -e 'text=' "$access_log" || fail "the access log holds a query: $(grep -m1 -e '?' -e 'text=' "$access_log")"
unechoed=$(grep -v -m1 -E -x '([0-9a-f]{24}) \1' "$work/ids" || true)
[ -z "$unechoed" ] || fail "a line's request without its id, or an answer that did not echo it: $unechoed"
grep -q '^snapshot: .*, answers not their own 0;' "$work/example.out" ||
  fail "answers not their own through nginx"
echo "deploy_test: $said lines back once each; $retried requests tried on $victim went on to another"
