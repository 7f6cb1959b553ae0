#!/bin/bash
# The Redis high-availability recipe of deploy/ha under load: one primary, one
# replica, three Sentinels, and the service asking the Sentinels where the
# primary is (redisSentinels); with HA_HAPROXY=1, HAProxy routing to whichever
# node is master instead, and the service talking to HAProxy. Four clients
# send contributions for HA_SECONDS; after HA_KILL_AT seconds the primary is
# killed, and once the Sentinels have promoted the replica it is started again
# (as a service manager would), to come back as the new primary's replica:
# with min-replicas-to-write 1 the new primary takes writes only then.
# Reports how long contributions failed, how many requests failed and whether
# any value was handed out twice. The service runs with redisIdleCheck on, as
# deploy/app.conf has it; HA_CONF_EXTRA replaces that line (HA_CONF_EXTRA=
# for the service's defaults).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/quorvane}
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
seconds=${HA_SECONDS:-20}
haproxy=${HA_HAPROXY:-0}
# HA_MIN_REPLICAS overrides the nodes' min-replicas-to-write (0 shows the
# failover alone, without the wait for a replica).
node_args=()
if [ -n "${HA_MIN_REPLICAS:-}" ]; then node_args=(--min-replicas-to-write "$HA_MIN_REPLICAS"); fi
kill_at=${HA_KILL_AT:-5}
tmp=$(mktemp -d /tmp/quorvane-ha.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for port in 6380 6390 6391 26390 26391 26392; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "port $port is taken; the recipe's ports must be free" >&2
        exit 1
    fi
done

# shellcheck source=scripts/load-clients.sh
source "$root/scripts/load-clients.sh"

# Redis and Sentinel rewrite their files as roles change: each runs from a copy.
mkdir -p "$tmp/a" "$tmp/b"
cp "$root/deploy/ha/redis-primary.conf" "$tmp/a/redis.conf"
cp "$root/deploy/ha/redis-replica.conf" "$tmp/b/redis.conf"
redis-server "$tmp/a/redis.conf" --dir "$tmp/a" --logfile "$tmp/a/redis.log" "${node_args[@]}" &
primary=$!
pids+=("$primary")
redis-server "$tmp/b/redis.conf" --dir "$tmp/b" --logfile "$tmp/b/redis.log" "${node_args[@]}" &
pids+=($!)
wait_for "the primary" ping_port 6390 || exit 1
wait_for "the replica" ping_port 6391 || exit 1
replica_synced() { redis-cli -p 6391 info replication | grep -q 'master_link_status:up'; }
wait_for "the replica's sync" replica_synced || exit 1
for n in 0 1 2; do
    mkdir -p "$tmp/s$n"
    cp "$root/deploy/ha/sentinel.conf" "$tmp/s$n/sentinel.conf"
    redis-server "$tmp/s$n/sentinel.conf" --sentinel --port $((26390 + n)) --dir "$tmp/s$n" \
        --logfile "$tmp/s$n/sentinel.log" &
    pids+=($!)
done
for n in 0 1 2; do wait_for "sentinel $n" ping_port $((26390 + n)) || exit 1; done
if [ "$haproxy" = 1 ]; then
    haproxy -f "$root/deploy/ha/haproxy.cfg" -db >"$tmp/haproxy.log" 2>&1 &
    pids+=($!)
    wait_for "HAProxy" ping_port 6380 || { cat "$tmp/haproxy.log" >&2; exit 1; }
    # HAProxy counts both nodes up until its checks say otherwise: the load
    # starts once twenty connections in a row reached the master.
    routes_to_master() {
        for _ in $(seq 20); do redis-cli -p 6380 role 2>/dev/null | head -n 1 | grep -q '^master$' || return 1; done
    }
    wait_for "HAProxy to route to the master only" routes_to_master || exit 1
    start_service "$binary" quorvane-ha 127.0.0.1:6380 "${HA_CONF_EXTRA-redisIdleCheck = true}" || exit 1
else
    # redisAddress is left pointing at the primary's port; the Sentinels'
    # answer is what the service dials.
    start_service "$binary" quorvane-ha 127.0.0.1:6390 "${HA_CONF_EXTRA-redisIdleCheck = true}" \
        "redisSentinels = 127.0.0.1:26390,127.0.0.1:26391,127.0.0.1:26392" "redisSentinelMaster = quorvane" || exit 1
fi

started=$(now_ms)
start_clients "$sport" "$seconds" "$tmp"
sleep "$kill_at"
killed=$(now_ms)
kill -9 "$primary"
wait "$primary" 2>/dev/null || true
promoted_replica() { redis-cli -p 26390 sentinel get-master-addr-by-name quorvane 2>/dev/null | grep -qx 6391; }
wait_for "the Sentinels to promote the replica" promoted_replica || exit 1
restarted=$(now_ms)
redis-server "$tmp/a/redis.conf" --dir "$tmp/a" --logfile "$tmp/a/redis.log" "${node_args[@]}" &
pids+=($!)
collect_clients "$tmp"

total=$(wc -l <"$tmp/all.log")
failed=$(awk '$2 != 200' "$tmp/all.log" | wc -l)
first_fail=$(awk '$2 != 200 { print $1; exit }' "$tmp/all.log")
last_fail=$(awk '$2 != 200 { t = $1 } END { print t }' "$tmp/all.log")
values=$(awk '$2 == 200' "$tmp/all.log" | sed -n 's/.*"d":\([0-9]*\).*/\1/p')
repeated=$(printf '%s\n' "$values" | sort -n | uniq -d | wc -l)
promoted=$(redis-cli -p 26390 sentinel get-master-addr-by-name quorvane | tr '\n' ' ')
first_success_after=$(awk -v t="${first_fail:-0}" '$2 == 200 && $1 > t { print $1; exit }' "$tmp/all.log")
# The longest time without any success from the kill on: what the failover
# cost every client, whichever request was in flight.
longest_gap=$(awk -v k="$killed" '$2 == 200 && $1 > k { if ($1 - p > g) g = $1 - p; p = $1 } NR == 1 { p = k } END { print g + 0 }' "$tmp/all.log")
if [ "$haproxy" = 1 ]; then echo "data path: HAProxy"; else echo "data path: the service asks the Sentinels"; fi
echo "requests: $total over ${seconds} s, primary killed after $((killed - started)) ms, started again $((restarted - killed)) ms after the kill"
echo "failed requests: $failed"
if [ "$failed" -gt 0 ]; then
    echo "contributions failed from $((first_fail - killed)) ms to $((last_fail - killed)) ms after the kill (window $((last_fail - first_fail)) ms)"
    if [ -n "$first_success_after" ]; then
        echo "first failure to the first success after it: $((first_success_after - first_fail)) ms"
    fi
    echo "failure texts: $(failure_texts "$tmp/all.log")"
fi
echo "longest time without a success after the kill: $longest_gap ms"
echo "values handed out twice: $repeated"
echo "master now: $promoted"
