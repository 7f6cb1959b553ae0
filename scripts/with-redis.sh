#!/bin/sh
# Runs a command with a throw-away redis-server on a free loopback port, whose
# address is exported as QUORVANE_TEST_REDIS_ADDR. The server is stopped
# whatever the command's outcome, and the command's exit status is kept.
set -u
dir=$(mktemp -d /tmp/quorvane-redis.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 16379)
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
    --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" >/dev/null
i=0
until redis-cli -p "$port" ping >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then echo "redis-server did not start" >&2; cat "$dir/redis.log" >&2; exit 1; fi
    sleep 0.05
done
cleanup() {
    [ -f "$dir/redis.pid" ] && kill "$(cat "$dir/redis.pid")" 2>/dev/null
    sleep 0.1
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
export QUORVANE_TEST_REDIS_ADDR="127.0.0.1:$port"
"$@"
