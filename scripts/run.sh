#!/bin/sh
# Serves with the repository's own configuration (config/app.conf). When no
# Redis answers at the configured address, starts a local redis-server on
# loopback whose data lives under the repository's ignored run/ folder, so
# counts survive a restart of `make run`.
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
host=${address%:*}
port=${address##*:}
appname=$(value appname)

mkdir -p "$root/run/conf" "$root/run/redis"
ln -sf "$conf" "$root/run/conf/app.conf"
# The log directory the configuration names; without it the service runs with console logging only.
mkdir -p "/data/repo/$appname/logs" 2>/dev/null || true

if ! redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; then
    case "$host" in
    127.0.0.1 | localhost | ::1) ;;
    *) echo "no Redis answers at $address; start one there or change redisAddress" >&2; exit 1 ;;
    esac
    echo "starting a local redis-server on $host:$port (data in run/redis)"
    redis-server --port "$port" --bind "$host" --dir "$root/run/redis" --daemonize yes \
        --pidfile "$root/run/redis/redis.pid" --logfile "$root/run/redis/redis.log" --save 60 1 --appendonly yes
    i=0
    until redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; do
        i=$((i + 1)); [ $i -gt 100 ] && { echo "redis-server did not start" >&2; exit 1; }
        sleep 0.05
    done
fi

cd "$root/run"
exec "$binary"
