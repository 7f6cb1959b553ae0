#!/bin/sh
# Serves with the repository's own configuration (config/app.conf) and the
# counter's page at /static/. When no Redis answers at the configured
# address, starts a local redis-server on loopback (or on the configured
# Unix socket path) for exactly as long as this runs: it is stopped (saving its data under the repository's ignored
# run/redis folder, so counts survive) when the service stops or on Ctrl-C.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/quorvane}
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
conf="$root/config/app.conf"

value() {  # first value of a key in the default section, any letter case
    sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//Ip" "$conf" | head -n 1 | tr -d '"\r'
}
address=$(value redisAddress)
address=${address:-127.0.0.1:6379}
socket=""
case "$address" in
/*) socket=$address ;;  # a Unix socket's path
\[*\]:*) host=${address%%\]:*}; host=${host#\[}; port=${address##*\]:} ;;  # [IPv6]:port
*) host=${address%:*}; port=${address##*:} ;;
esac
rcli() {
    if [ -n "$socket" ]; then redis-cli -s "$socket" "$@"; else redis-cli -h "$host" -p "$port" "$@"; fi
}
appname=$(value appname)
httpport=$(value httpport)

mkdir -p "$root/run/conf" "$root/run/redis"
ln -sfn "$conf" "$root/run/conf/app.conf"
ln -sfn "$root/static" "$root/run/static"
# The log directory the configuration names; without it the service runs with console logging only.
mkdir -p "/data/repo/$appname/logs" 2>/dev/null || true

redis_pid=""
service_pid=""
stop() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ -n "$redis_pid" ]; then
        # SHUTDOWN saves the data first; the server then exits on its own.
        rcli shutdown >/dev/null 2>&1 || kill -TERM "$redis_pid" 2>/dev/null || true
        wait "$redis_pid" 2>/dev/null || true
        redis_pid=""
        echo "stopped the redis-server started for this run (data kept in run/redis)"
    fi
}

if ! rcli ping >/dev/null 2>&1; then
    if [ -n "$socket" ]; then
        set -- --port 0 --unixsocket "$socket" --unixsocketperm 700
    else
        case "$host" in
        127.0.0.1 | localhost | ::1) ;;
        *) echo "no Redis answers at $address; start one there or change redisAddress" >&2; exit 1 ;;
        esac
        set -- --port "$port" --bind "$host"
    fi
    # Its own session, so Ctrl-C reaches the service first and Redis is
    # stopped after it, by the trap below.
    setsid redis-server "$@" --dir "$root/run/redis" \
        --logfile "$root/run/redis/redis.log" --save 60 1 --appendonly yes &
    redis_pid=$!
    trap stop EXIT
    trap 'exit 130' INT TERM
    i=0
    until rcli ping >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 "$redis_pid" 2>/dev/null; then
            echo "redis-server did not start; see run/redis/redis.log" >&2
            exit 1
        fi
        sleep 0.05
    done
    echo "started redis-server on $address (pid $redis_pid, data and log in $root/run/redis); it stops when this does"
fi

echo "serving the counter's page at http://localhost:${httpport:-8080}/static/ (Ctrl-C stops)"
cd "$root/run"
if [ -z "$redis_pid" ]; then
    exec "$binary"
fi
"$binary" &
service_pid=$!
# Ctrl-C interrupts the wait; the exit it causes stops the service, then Redis.
wait "$service_pid" || status=$?
service_pid=""
exit "${status:-0}"
