#!/bin/bash
# The live count under load (Release build, run mode prod, GET /v1/stream on):
#  1. Redis commands a second caused by the stream on one instance, with 0, 1
#     and 1,000 watchers and no contributions (INFO commandstats over 10 s);
#  2. 10,000 idle watchers on one instance: the service's memory per watcher
#     (VmRSS before and after), and GET /v1/second throughput with wrk
#     (-t1 -c50, STREAM_SECONDS each) without and with them connected, in
#     alternating rounds (without, with, without, with) so that what the
#     machine does meanwhile shows as the spread between like rounds;
#  3. two instances behind the deploy nginx site, 1,000 watchers through
#     nginx, contributions at a steady 50 a second for STREAM_SECONDS, then
#     at 5 a second for twice as long: how many watchers end on the final
#     value, and p50/p99 from a contribution's answer to the last watcher
#     showing it or a later value (bench/watchers.cpp);
#  4. (storm, only when named) a reconnect storm: STORM_WATCHERS (2,000)
#     watchers open at once while Redis holds its answers for 2.5 s (DEBUG
#     SLEEP issued just before); the service's CPU over that window (utime +
#     stime from /proc/<pid>/stat, as % of one core) and how many watchers end
#     on the counter's true value, in STORM_ROUNDS (3) rounds.
# STREAM_PARTS picks parts (default "redis memory nginx"; the storm alone:
# STREAM_PARTS=storm). Run once: the first three take about four minutes.
# The report goes to stdout.
set -euo pipefail
seconds=${STREAM_SECONDS:-10}
parts=${STREAM_PARTS:-redis memory nginx}
part() { [[ " $parts " == *" $1 "* ]]; }
# shellcheck source=scripts/measure-env.sh
source "$(dirname "$0")/measure-env.sh"
measure_setup quorvane-stream quorvane-stream
g++ -std=c++20 -O2 -o "$build/watchers" "$root/bench/watchers.cpp"
ulimit -n "$(ulimit -Hn)"
progress() { echo "stream-bench: $*" >&2; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

echo "EnableStream = true" >>"$tmp/svc/conf/app.conf"
svc_pid=""
start_service() {  # dir port
    mkdir -p "$1/conf"
    sed "s/^httpport = .*/httpport = $2/" "$tmp/svc/conf/app.conf" >"$1/conf/app.conf"
    (cd "$1" && exec "$build/quorvane") >"$1/out.txt" 2>"$1/err.txt" &
    svc_pid=$!
    measure_pids="$measure_pids $svc_pid"
    wait_port "$2"
}
stop_service() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# Commands Redis ran over `seconds`, INFO and CONFIG (ours; Redis 7 counts
# "config|resetstat") left out, per second.
redis_rate() {
    redis-cli -p "$rport" config resetstat >/dev/null
    sleep "$seconds"
    redis-cli -p "$rport" info commandstats | tr -d '\r' |
        awk -F'[:=,]' -v s="$seconds" '/^cmdstat_/ && $1 != "cmdstat_info" && index($1, "cmdstat_config") != 1 {
                n += $3; which = which " " substr($1, 9) "=" $3 }
            END { printf "%.1f (%s )", n / s, which }'
}

# 1. Redis cost by number of watchers.
declare -A redis_per_s
if part redis; then
start_service "$tmp/one" "$sport"
one_pid=$svc_pid
for n in 0 1 1000; do
    progress "redis commands with $n watchers"
    held=""
    if [ "$n" -gt 0 ]; then
        "$build/watchers" idle "$sport" "$n" $((seconds + 5)) >"$tmp/held.txt" &
        held=$!
        until grep -q open "$tmp/held.txt" 2>/dev/null; do sleep 0.1; done
    fi
    redis_per_s[$n]=$(redis_rate)
    if [ -n "$held" ]; then kill "$held"; wait "$held" 2>/dev/null || true; fi
    sleep 1
done
stop_service "$one_pid"
fi

# 2. 10,000 idle watchers: memory and plain throughput.
rps_without=() rps_with=() rss_before="" rss_with="" opened=0
if part memory; then
start_service "$tmp/one" "$sport"
one_pid=$svc_pid
wrk_rps() { wrk -t1 -c50 -d"${seconds}s" "http://127.0.0.1:$sport/v1/second" | awk '/^Requests\/sec/ {print $2}'; }
wrk -t1 -c50 -d2s "http://127.0.0.1:$sport/v1/second" >/dev/null
for round in 1 2; do
    progress "throughput without watchers, round $round"
    rps_without+=("$(wrk_rps)")
    sleep 1
    [ -n "$rss_before" ] || rss_before=$(rss_kib "$one_pid")
    progress "opening 10,000 watchers"
    : >"$tmp/held.txt"
    "$build/watchers" idle "$sport" 10000 $((seconds + 30)) >"$tmp/held.txt" 2>"$tmp/held.err" &
    held=$!
    until grep -q open "$tmp/held.txt" 2>/dev/null || ! kill -0 "$held" 2>/dev/null; do sleep 0.2; done
    opened=$(awk '/open/ {print $2; exit}' "$tmp/held.txt")
    sleep 2
    [ -n "$rss_with" ] || rss_with=$(rss_kib "$one_pid")
    progress "throughput with $opened watchers, round $round"
    rps_with+=("$(wrk_rps)")
    kill "$held"; wait "$held" 2>/dev/null || true
    # The watchers' closes reach the service before the next round.
    sleep 3
done
stop_service "$one_pid"
fi

# 3. Two instances behind nginx, 1,000 watchers, steady contributions.
fast="" slow=""
if part nginx; then
sport2=$(free_port)
nport=$(free_port)
start_service "$tmp/a" "$sport"
a_pid=$svc_pid
start_service "$tmp/b" "$sport2"
b_pid=$svc_pid
mkdir -p "$tmp/nginx"
sed -e "s/127.0.0.1:8080/127.0.0.1:$sport/" -e "s/127.0.0.1:8081/127.0.0.1:$sport2/" \
    -e "s/listen 80 default_server;/listen 127.0.0.1:$nport default_server;/" -e "/listen \[::\]:80/d" \
    "$root/deploy/nginx.conf" >"$tmp/nginx/site.conf"
# Each watcher takes two of a worker's connections (client and upstream):
# Debian's 768 per worker would refuse them.
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    include $tmp/nginx/site.conf;
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' &
measure_pids="$measure_pids $!"
wait_port "$nport"
latency_run() {  # rate seconds
    progress "1,000 watchers through nginx, $1 contributions/s for $2 s"
    "$build/watchers" latency "$nport" 1000 "$nport" "$1" "$2" >"$tmp/latency.txt" &
    local load_pid=$!
    # Halfway through: how nginx spread the streams over the two instances.
    sleep $((5 + $2 / 2))
    local spread
    spread="$(ss -Htn state established "( sport = :$sport )" | wc -l)/$(ss -Htn state established "( sport = :$sport2 )" | wc -l)"
    wait "$load_pid"
    echo "$(cat "$tmp/latency.txt") nginx_connections_per_instance_halfway $spread"
}
fast=$(latency_run 50 "$seconds")
slow=$(latency_run 5 $((seconds * 2)))
stop_service "$a_pid"
stop_service "$b_pid"
fi

# 4. The reconnect storm while Redis holds its answers.
storm_rows=()
if part storm; then
start_service "$tmp/one" "$sport"
one_pid=$svc_pid
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
storm_watchers=${STORM_WATCHERS:-2000}
for round in $(seq 1 "${STORM_ROUNDS:-3}"); do
    value=$((1000 * round + RANDOM % 1000))
    redis-cli -p "$rport" set hi:mirevol "$value" >/dev/null
    progress "storm round $round: $storm_watchers watchers while Redis sleeps 2.5 s"
    redis-cli -p "$rport" debug sleep 2.5 >"$tmp/pause.txt" &
    pause_pid=$!
    sleep 0.05  # the pause has begun
    t0=$(date +%s.%N)
    c0=$(cpu_ticks "$one_pid")
    "$build/watchers" storm "$sport" "$storm_watchers" "$value" 30 >"$tmp/storm.txt" 2>"$tmp/storm.err" &
    storm_pid=$!
    wait "$pause_pid"
    c1=$(cpu_ticks "$one_pid")
    t1=$(date +%s.%N)
    if [ "$(cat "$tmp/pause.txt")" != "OK" ]; then
        echo "stream-bench: Redis did not pause: $(cat "$tmp/pause.txt")" >&2
        exit 1
    fi
    wait "$storm_pid" || true
    storm_rows+=("$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
        'BEGIN { printf "CPU %.1f%% of one core over %.2f s;", 100 * (c1 - c0) / hz / (t1 - t0), t1 - t0 }') $(cat "$tmp/storm.txt")")
    # The watchers close, polling stops, and the next round starts cold.
    sleep 2
done
stop_service "$one_pid"
fi

echo
if part storm; then
    echo "Reconnect storm, $storm_watchers watchers opening while Redis sleeps 2.5 s (one instance):"
    for row in "${storm_rows[@]}"; do echo "  $row"; done
fi
if part redis; then
    echo "Redis commands/s caused by the stream (one instance, no contributions; the commands counted):"
    for n in 0 1 1000; do printf '  %5d watchers: %s\n' "$n" "${redis_per_s[$n]}"; done
fi
if part memory; then
    echo "10,000 idle watchers on one instance ($opened open):"
    echo "  VmRSS before $rss_before KiB, with them $rss_with KiB:" \
        "$(awk -v a="$rss_before" -v b="$rss_with" -v n="$opened" 'BEGIN { printf "%.2f KiB per watcher", (b - a) / n }')"
    echo "  GET /v1/second, wrk -t1 -c50 ${seconds}s, req/s by round: without ${rps_without[*]}; with ${rps_with[*]}"
fi
if part nginx; then
    echo "Two instances behind nginx, 1,000 watchers:"
    echo "  50 contributions/s for ${seconds}s: $fast"
    echo "  5 contributions/s for $((seconds * 2))s: $slow"
fi
