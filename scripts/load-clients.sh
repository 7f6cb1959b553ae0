# Sourced by the failover tests (ha-test.sh, cluster-test.sh): waiting for
# servers, four clients sending contributions one after another, and reading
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

# The three commonest texts of the failed requests in <log>, with counts.
failure_texts() {  # log
    awk '$2 != 200 { $1 = ""; $2 = ""; print }' "$1" | sed 's/.*"m":"\([^"]*\)".*/\1/' | sort | uniq -c |
        sort -rn | head -3 | tr -s ' ' | tr '\n' ';'
}
