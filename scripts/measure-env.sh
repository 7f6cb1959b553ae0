# Sourced by the measuring scripts: a Release build with the probe, a private
# redis-server without persistence (on a loopback port, and on a Unix socket
# and a TLS port for the rows that reach it that way), and a working directory whose
# configuration runs the service in run mode prod against it over TCP. The log file
# path is fixed under /data/repo/<appname>, so that name is pointed at the
# temporary folder; the process id in the name keeps simultaneous runs apart.
# Everything started here is stopped on exit; a script adds the processes it
# starts itself to `measure_pids`. MEASURE_BUILD picks another build folder,
# MEASURE_BUILD_TYPE another build type (Release by default).
#   measure_setup <appname> <tmp-prefix>   sets root, build, tmp, rport, rsock, rtls (Redis's TLS port),
#                                          rca (the CA that signed its certificate), rpid, sport
#   wait_port <port>                       until something listens on 127.0.0.1:<port>, 10 s at most

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${MEASURE_BUILD:-$root/build-release}"
measure_pids=""
measure_link=""
tmp=""

measure_cleanup() {
    for p in $measure_pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "$measure_link" ] && rm -f "$measure_link"
    [ -n "$tmp" ] && rm -rf "$tmp"
}
trap measure_cleanup EXIT

# Below the kernel's range for outgoing connections: a port that one of those
# has just used lingers in TIME_WAIT, and a listener that binds it fails with
# "Address already in use" although nothing listens there.
free_port() {
    local low
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    [ "$low" -gt 11000 ] || low=60000
    while :; do
        local p=$((10000 + RANDOM % (low - 10000)))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
}

measure_setup() {  # appname tmp-prefix
    local appname=$1-$$
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${MEASURE_BUILD_TYPE:-Release}" -DSVC_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target quorvane >/dev/null
    g++ -std=c++20 -O2 -o "$build/probe" "$root/bench/probe.cpp"
    g++ -std=c++20 -O2 -o "$build/floor" "$root/bench/floor.cpp"

    tmp=$(mktemp -d "/tmp/$2.XXXXXX")
    rport=$(free_port)
    rsock="$tmp/redis.sock"
    # TLS on a port of its own, with a CA made for this run (EC keys).
    rtls=$(free_port)
    rca="$tmp/ca.crt"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/ca.key" -out "$rca" \
        -days 1 -subj /CN=bench-ca 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/redis.key" \
        -out "$tmp/redis.csr" -subj /CN=localhost 2>/dev/null
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$tmp/redis.ext"
    openssl x509 -req -in "$tmp/redis.csr" -CA "$rca" -CAkey "$tmp/ca.key" -CAcreateserial -out "$tmp/redis.crt" \
        -days 1 -extfile "$tmp/redis.ext" 2>/dev/null
    redis-server --port "$rport" --bind 127.0.0.1 --unixsocket "$rsock" --unixsocketperm 700 --save '' \
        --tls-port "$rtls" --tls-cert-file "$tmp/redis.crt" --tls-key-file "$tmp/redis.key" --tls-auth-clients no \
        --appendonly no --dir "$tmp" --logfile "$tmp/redis.log" --enable-debug-command local &
    rpid=$!
    measure_pids="$measure_pids $rpid"
    until redis-cli -p "$rport" ping >/dev/null 2>&1; do sleep 0.05; done
    redis-cli -p "$rport" set hi:mirevol 0 >/dev/null

    mkdir -p /data/repo "$tmp/logroot/logs"
    measure_link="/data/repo/$appname"
    ln -sfn "$tmp/logroot" "$measure_link"

    sport=$(free_port)
    mkdir -p "$tmp/svc/conf"
    cat >"$tmp/svc/conf/app.conf" <<CONF
appname = $appname
runmode = prod
httpaddr = 127.0.0.1
httpport = $sport
redisAddress = 127.0.0.1:$rport
redisDb = 0
CONF
}

# Waits for something to listen on the loopback port $1: at most 10 s (500
# tries 20 ms apart), so that a front that died or never listens stops the
# run with a message rather than leaving it waiting for ever.
wait_port() {
    local tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -ge 500 ]; then
            echo "$(basename "$0"): nothing listens on 127.0.0.1:$1 after 10 s; its log is under $tmp" >&2
            exit 1
        fi
        sleep 0.02
    done
}
