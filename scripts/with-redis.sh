#!/bin/sh
# Runs a command with a throw-away redis-server on a free loopback port, whose
# address is exported as QUORVANE_TEST_REDIS_ADDR. The server is stopped
# whatever the command's outcome, and the command's exit status is kept.
set -u
dir=$(mktemp -d /tmp/quorvane-redis.XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Try random high ports until one binds: no other tool is needed to find a free one.
attempt=0
while :; do
    attempt=$((attempt + 1))
    port=$((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000))
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
        --logfile "$dir/redis.log" >/dev/null 2>&1 &
    pid=$!
    i=0
    while [ $i -lt 100 ]; do
        # Only this server will do: another one may have the port already.
        if redis-cli -p "$port" info server 2>/dev/null | tr -d '\r' | grep -qx "process_id:$pid"; then break 2; fi
        kill -0 "$pid" 2>/dev/null || break
        i=$((i + 1))
        sleep 0.05
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
    if [ $attempt -ge 20 ]; then
        echo "could not start redis-server" >&2
        cat "$dir/redis.log" >&2 2>/dev/null
        exit 1
    fi
done

export QUORVANE_TEST_REDIS_ADDR="127.0.0.1:$port"
"$@"
