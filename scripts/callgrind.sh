#!/bin/bash
# Instructions per request, counted by valgrind's callgrind: repeatable where
# requests per second on a shared machine are not. For each endpoint the
# Release service runs under callgrind twice, answering N and then 2N requests
# on one kept-alive connection (after the same start-up and first dial); the
# difference in instructions, divided by N, is the cost of one request.
#   CALLGRIND_REQUESTS=N (default 2000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
count=${CALLGRIND_REQUESTS:-2000}

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSVC_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target quorvane >/dev/null
g++ -std=c++20 -O2 -o "$build/probe" "$root/bench/probe.cpp"

tmp=$(mktemp -d /tmp/quorvane-callgrind.XXXXXX)
redis_pid=""
svc_pid=""
cleanup() {
    for p in $svc_pid $redis_pid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -f /data/repo/quorvane-callgrind
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    while :; do
        local p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
}

rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" &
redis_pid=$!
until redis-cli -p "$rport" ping >/dev/null 2>&1; do sleep 0.05; done
redis-cli -p "$rport" set hi:mirevol 0 >/dev/null

# The log file path is fixed under /data/repo/<appname>; point it at the temporary folder.
mkdir -p /data/repo "$tmp/logroot/logs"
ln -sfn "$tmp/logroot" /data/repo/quorvane-callgrind

sport=$(free_port)
mkdir -p "$tmp/svc/conf"
cat >"$tmp/svc/conf/app.conf" <<CONF
appname = quorvane-callgrind
runmode = prod
httpaddr = 127.0.0.1
httpport = $sport
redisAddress = 127.0.0.1:$rport
redisDb = 0
CONF

# Total instructions of one run of the service answering <count> requests.
instructions() {  # method path count
    local out="$tmp/callgrind.out"
    rm -f "$out"
    (cd "$tmp/svc" && exec valgrind --tool=callgrind --callgrind-out-file="$out" "$build/quorvane") \
        >"$tmp/svc.out" 2>"$tmp/svc.err" &
    svc_pid=$!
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
    svc_pid=""
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

printf '%-24s %14s\n' endpoint instr/request
for spec in "POST /v1/contribution" "GET /v1/second" "GET /nothing"; do
    set -- $spec
    one=$(instructions "$1" "$2" "$count")
    two=$(instructions "$1" "$2" $((2 * count)))
    printf '%-24s %14.0f\n' "$spec" "$(awk -v a="$one" -v b="$two" -v n="$count" 'BEGIN { print (b - a) / n }')"
done
