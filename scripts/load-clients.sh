# Sourced by the failover tests (ha-test.sh, cluster-test.sh): waiting for
# servers, the service under test, four clients sending contributions one after another, and reading
# what they saw. Each client writes one line per request to its log,
# "<ms> <status> <body>".

now_ms() { date +%s%3N; }
ping_port() { redis-cli -p "$1" ping 2>/dev/null | grep -q PONG; }
wait_for() {  # what, command...
    local what=$1
    shift
    for _ in $(seq 600); do "$@" && return 0; sleep 0.05; done
    echo "timed out waiting for $what" >&2
    return 1
}

# The service under test, run mode prod on a random loopback port (`sport`),
# from a working folder of its own under `tmp`, its process id added to
# `pids`; the configuration's remaining lines follow <redis-address>.
start_service() {  # binary appname redis-address [configuration lines...]
    local binary=$1 appname=$2 address=$3
    shift 3
    sport=$((20000 + RANDOM % 20000))
    mkdir -p "$tmp/svc/conf"
    {
        printf 'appname = %s\nrunmode = prod\nhttpaddr = 127.0.0.1\nhttpport = %s\nredisAddress = %s\nredisDb = 0\n' \
            "$appname" "$sport" "$address"
        printf '%s\n' "$@"
    } >"$tmp/svc/conf/app.conf"
    (cd "$tmp/svc" && exec "$binary") >"$tmp/svc.out" 2>&1 &
    pids+=($!)
    service_up() { (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null; }
    wait_for "the service" service_up || { cat "$tmp/svc.out" >&2; return 1; }
}

# One client for <seconds>: POST after POST to the service on <port>.
load_client() {  # port seconds
    local end=$(($(now_ms) + $2 * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        local out
        out=$(curl -s -m 5 -X POST -w ' %{http_code}' "http://127.0.0.1:$1/v1/contribution" || echo " 000")
        echo "$(now_ms) ${out##* } ${out% *}"
    done
}

# Four clients in the background, logging to <dir>/client<n>.log; their
# process ids go to the array `clients`.
start_clients() {  # port seconds dir
    clients=()
    local c
    for c in 1 2 3 4; do
        load_client "$1" "$2" >"$3/client$c.log" &
        clients+=($!)
    done
}

# Every client's lines, in time order, into <dir>/all.log.
collect_clients() {  # dir
    wait "${clients[@]}"
    cat "$1"/client*.log | sort -n >"$1/all.log"
}

# Every text of the failed requests in <log>, once each with its count, the
# commonest first, with the envelope's JSON escapes undone (the service writes
# "->" as "-\u003e").
failure_texts() {  # log
    awk '$2 != 200 { $1 = ""; $2 = ""; print }' "$1" |
        sed -e 's/.*"m":"\(\([^"\\]\|\\.\)*\)".*/\1/' \
            -e 's/\\u003c/</g; s/\\u003e/>/g; s/\\u0026/\&/g; s/\\"/"/g; s/\\\\/\\/g' |
        sed -e 's/^ *//' -e 's/^$/(no answer)/' | sort | uniq -c | sort -rn | sed 's/^ *//' | tr '\n' ';'
}
