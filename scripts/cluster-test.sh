#!/bin/bash
# Redis Cluster under load: six nodes on loopback (three primaries, three
# replicas). The service (redisCluster on, told the first node only) takes
# contributions from four clients for CLUSTER_SECONDS. After CLUSTER_MOVE_AT
# seconds the counter's slot (with the slots of its primary below it) is moved
# to another primary with `redis-cli --cluster reshard`; once that is done,
# the new owner is killed and its replica takes over. Reports the requests that
# failed while the slot moved and around the failover, and whether any value
# was handed out twice or skipped beyond the failed requests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/quorvane}
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
seconds=${CLUSTER_SECONDS:-20}
move_at=${CLUSTER_MOVE_AT:-3}
ports=(7101 7102 7103 7104 7105 7106)
tmp=$(mktemp -d /tmp/quorvane-cluster.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for port in "${ports[@]}"; do
    for p in "$port" $((port + 10000)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "port $p is taken; the test's ports must be free" >&2
            exit 1
        fi
    done
done

# shellcheck source=scripts/load-clients.sh
source "$root/scripts/load-clients.sh"

declare -A node_pid
for port in "${ports[@]}"; do
    mkdir -p "$tmp/$port"
    redis-server --port "$port" --bind 127.0.0.1 --cluster-enabled yes --cluster-node-timeout 2000 \
        --cluster-config-file nodes.conf --save '' --appendonly no --dir "$tmp/$port" \
        --logfile "$tmp/$port/redis.log" &
    node_pid[$port]=$!
    pids+=($!)
done
for port in "${ports[@]}"; do wait_for "node $port" ping_port "$port" || exit 1; done
addresses=()
for port in "${ports[@]}"; do addresses+=("127.0.0.1:$port"); done
redis-cli --cluster create "${addresses[@]}" --cluster-replicas 1 --cluster-yes >"$tmp/create.log" 2>&1 ||
    { cat "$tmp/create.log" >&2; exit 1; }
cluster_ok() {
    for port in "${ports[@]}"; do redis-cli -p "$port" cluster info | grep -q 'cluster_state:ok' || return 1; done
}
wait_for "the cluster" cluster_ok || exit 1
replicas_synced() { [ "$(redis-cli -p 7101 cluster nodes | grep -c 'slave')" = 3 ]; }
wait_for "three replicas" replicas_synced || exit 1

slot=$(redis-cli -p 7101 cluster keyslot hi:mirevol)
# "id port" of the primary whose slot ranges hold $slot, from CLUSTER NODES.
owner() {
    redis-cli -p "${1:-7101}" cluster nodes | awk -v s="$slot" '$3 ~ /master/ && $3 !~ /fail/ {
        for (i = 9; i <= NF; i++) { n = split($i, r, "-"); lo = r[1]; hi = n > 1 ? r[2] : r[1]
            if (s >= lo && s <= hi) { split($2, a, "[:@]"); print $1, a[2]; exit } } }'
}

start_service "$binary" quorvane-cluster 127.0.0.1:7101 "redisCluster = true" \
    "${CLUSTER_CONF_EXTRA-redisIdleCheck = true}" || exit 1

started=$(now_ms)
start_clients "$sport" "$seconds" "$tmp"

sleep "$move_at"
read -r from_id from_port < <(owner)
to_port=7101
[ "$from_port" = 7101 ] && to_port=7102
read -r to_id _ < <(redis-cli -p "$to_port" cluster myid | awk '{print $1, 0}')
# reshard takes the source's slots in ascending order: as many as it takes to
# reach the counter's.
from_slots=$(redis-cli -p 7101 cluster nodes | awk -v id="$from_id" -v s="$slot" '$1 == id {
    for (i = 9; i <= NF; i++) { n = split($i, r, "-"); lo = r[1]; hi = n > 1 ? r[2] : r[1]
        if (s > hi) c += hi - lo + 1; else if (s >= lo) c += s - lo + 1 } print c }')
move_start=$(now_ms)
redis-cli --cluster reshard 127.0.0.1:7101 --cluster-from "$from_id" --cluster-to "$to_id" \
    --cluster-slots "$from_slots" --cluster-yes >"$tmp/reshard.log" 2>&1 || { tail -5 "$tmp/reshard.log" >&2; exit 1; }
move_end=$(now_ms)
read -r _ new_port < <(owner)

# The new owner fails: its replica is promoted after the node time-out.
sleep 1
killed=$(now_ms)
kill -9 "${node_pid[$new_port]}"
wait "${node_pid[$new_port]}" 2>/dev/null || true
collect_clients "$tmp"

total=$(wc -l <"$tmp/all.log")
failed=$(awk '$2 != 200' "$tmp/all.log" | wc -l)
failed_move=$(awk -v a="$move_start" -v b="$move_end" '$2 != 200 && $1 >= a && $1 <= b' "$tmp/all.log" | wc -l)
during_move=$(awk -v a="$move_start" -v b="$move_end" '$1 >= a && $1 <= b' "$tmp/all.log" | wc -l)
first_fail=$(awk -v k="$killed" '$2 != 200 && $1 >= k { print $1; exit }' "$tmp/all.log")
last_fail=$(awk -v k="$killed" '$2 != 200 && $1 >= k { t = $1 } END { print t }' "$tmp/all.log")
values=$(awk '$2 == 200' "$tmp/all.log" | sed -n 's/.*"d":\([0-9]*\).*/\1/p' | sort -n)
repeated=$(printf '%s\n' "$values" | uniq -d | wc -l)
distinct=$(printf '%s\n' "$values" | uniq | wc -l)
highest=$(printf '%s\n' "$values" | tail -n 1)
skipped=$((highest - distinct))
read -r _ final_port < <(owner 7101)
echo "requests: $total over ${seconds} s"
echo "slot $slot moved from :$from_port to :$to_port ($from_slots slots in all): $((move_end - move_start)) ms, starting $((move_start - started)) ms in; $during_move requests meanwhile, $failed_move failed"
echo "owner :$new_port killed $((killed - started)) ms in; the counter is now served by :$final_port"
echo "failed requests in all: $failed"
if [ -n "$first_fail" ]; then
    echo "after the kill, contributions failed from $((first_fail - killed)) ms to $((last_fail - killed)) ms (window $((last_fail - first_fail)) ms)"
    echo "failure texts: $(failure_texts "$tmp/all.log")"
fi
echo "values handed out twice: $repeated"
echo "values skipped (below the highest, never handed out): $skipped, against $failed failed requests"
