#!/bin/bash
# Instructions per request, counted by valgrind's callgrind: repeatable where
# requests per second on a shared machine are not. For each endpoint the
# Release service runs under callgrind twice, answering N and then 2N requests
# on one kept-alive connection (after the same start-up and first dial); the
# difference in instructions, divided by N, is the cost of one request. The
# two Redis endpoints are counted again with redisPipelining on, a POST with
# redisIdleCheck on in either mode, and a POST with Redis reached over its
# Unix socket and over TLS.
#   CALLGRIND_REQUESTS=N (default 2000)
set -euo pipefail
count=${CALLGRIND_REQUESTS:-2000}

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
# shellcheck source=scripts/measure-env.sh
source "$(dirname "$0")/measure-env.sh"
measure_setup quorvane-callgrind quorvane-callgrind

# Total instructions of one run of the service answering <count> requests.
instructions() {  # method path count
    local out="$tmp/callgrind.out"
    rm -f "$out"
    (cd "$tmp/svc" && exec valgrind --tool=callgrind --callgrind-out-file="$out" "$build/quorvane") \
        >"$tmp/svc.out" 2>"$tmp/svc.err" &
    svc_pid=$!
    measure_pids="$measure_pids $svc_pid"
    local waited=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        [ "$waited" -lt 300 ] || { echo "the service did not start listening" >&2; exit 1; }
    done
    # One request first, so that both runs include the dial to Redis.
    "$build/probe" requests "$sport" "$1" "$2" 1 >/dev/null
    [ "$3" -eq 0 ] || "$build/probe" requests "$sport" "$1" "$2" "$3" >/dev/null
    kill -TERM "$svc_pid"
    wait "$svc_pid" || true
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

printf '%-24s %14s\n' endpoint instr/request
for request in "POST /v1/contribution" "GET /v1/second" "GET /nothing"; do
    set -- $request
    one=$(instructions "$1" "$2" "$count")
    two=$(instructions "$1" "$2" $((2 * count)))
    printf '%-24s %14.0f\n' "$request" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"
done

# The same with Redis reached through the pipelined connections; one request
# at a time, so every batch holds one command: the mode's cost without its gain.
echo "redisPipelining = true" >>"$tmp/svc/conf/app.conf"
for request in "POST /v1/contribution" "GET /v1/second"; do
    set -- $request
    one=$(instructions "$1" "$2" "$count")
    two=$(instructions "$1" "$2" $((2 * count)))
    printf '%-24s %14.0f\n' "$request (pipelined)" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"
done

# What redisIdleCheck costs: a look at the connection before each command is
# written (pipelined: before each batch written to an idle connection).
echo "redisIdleCheck = true" >>"$tmp/svc/conf/app.conf"
for mode in pipelined pool; do
    [ "$mode" = pool ] && sed -i '/^redisPipelining/d' "$tmp/svc/conf/app.conf"
    one=$(instructions POST /v1/contribution "$count")
    two=$(instructions POST /v1/contribution $((2 * count)))
    label="POST /v1/contribution ($([ "$mode" = pool ] && echo "idle check" || echo "pipelined, idle check"))"
    printf '%-24s %14.0f\n' "$label" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"
done

# Redis at its Unix socket instead of loopback TCP, with the defaults otherwise.
sed -i '/^redisIdleCheck/d' "$tmp/svc/conf/app.conf"
echo "redisAddress = $rsock" >>"$tmp/svc/conf/app.conf"
one=$(instructions POST /v1/contribution "$count")
two=$(instructions POST /v1/contribution $((2 * count)))
printf '%-24s %14.0f\n' "POST /v1/contribution (unix socket)" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"

# Redis over TLS on its TLS port (the certificate verified against the run's
# CA): the encryption of each command and reply, with the defaults otherwise.
sed -i '/^redisAddress/d' "$tmp/svc/conf/app.conf"
printf 'redisAddress = 127.0.0.1:%s\nredisTLS = true\nredisTLSCAFile = %s\n' "$rtls" "$rca" >>"$tmp/svc/conf/app.conf"
one=$(instructions POST /v1/contribution "$count")
two=$(instructions POST /v1/contribution $((2 * count)))
printf '%-24s %14.0f\n' "POST /v1/contribution (TLS)" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"
