#!/bin/bash
# Side-by-side benchmark: the service (Release build, run mode prod), with
# Redis pipelining off and on, against redis-benchmark, two other HTTP fronts
# to Redis (webdis, nginx+Lua) and two floor forwarders, on the same machine
# in the same run. Every figure that matters is reported as a ratio to a
# reference measured here and now.
# Rows run in two placements: free (the scheduler picks the cores) and one
# core (the front under test and redis-server on the first CPU, the load
# generator on the second), so that a front's own CPU time cannot hide behind
# a spare core. The report goes to stdout and to bench.txt, with a chart in
# bench.svg, in BENCH_OUT (default build-release/bench).
set -euo pipefail
started=$SECONDS
duration=${BENCH_SECONDS:-10}
# shellcheck source=scripts/measure-env.sh
source "$(dirname "$0")/measure-env.sh"
measure_setup quorvane-bench quorvane-bench
out=${BENCH_OUT:-$root/build-release/bench}
mkdir -p "$out"
peers="$root/bench/peers"
progress() { echo "bench: $*" >&2; }

# Start-up to listening, without Redis involvement: median of five starts.
startups=()
for _ in 1 2 3 4 5; do startups+=("$("$build/probe" startup "$build/quorvane" "$sport" "$tmp/svc")"); done
startup_ms=$(printf '%s\n' "${startups[@]}" | sort -n | sed -n 3p)

forget_pid() {  # a stopped process leaves the clean-up list: its id may be reused
    local p keep=""
    for p in $measure_pids; do [ "$p" = "$1" ] || keep="$keep $p"; done
    measure_pids=$keep
}

# Placement of the processes under test. In the one-core placement every
# front and redis-server share front_cpu, and wrk or redis-benchmark run on
# load_cpu (prefixed by `load`).
placement=free
load=()
allowed_cpus=$(taskset -pc $$ | awk '{print $NF}')
read -r front_cpu load_cpu < <(echo "$allowed_cpus" | tr ',' '\n' |
    awk -F- '{ last = NF > 1 ? $2 : $1; for (i = $1; i <= last; i++) printf "%s ", i } END { print "" }')
place() {  # pids...: all threads of each, onto front_cpu when the placement says so
    [ "$placement" = one-core ] || return 0
    local p
    for p in "$@"; do taskset -apc "$front_cpu" "$p" >/dev/null; done
}

svc_conf="$tmp/svc/conf/app.conf"
cp "$svc_conf" "$tmp/app.conf.base"
svc_pid=""
start_service() {  # [configuration lines appended to the base configuration...]
    cp "$tmp/app.conf.base" "$svc_conf"
    if [ $# -gt 0 ]; then printf '%s\n' "$@" >>"$svc_conf"; fi
    # Started on one CPU in the one-core placement, the service sees one
    # usable core and runs one I/O thread, as on a one-core machine.
    local pin=()
    if [ "$placement" = one-core ]; then pin=(taskset -c "$front_cpu"); fi
    (cd "$tmp/svc" && exec "${pin[@]}" "$build/quorvane") >"$tmp/svc.out" 2>"$tmp/svc.err" &
    svc_pid=$!
    measure_pids="$measure_pids $svc_pid"
    wait_port "$sport"
    place "$svc_pid"
}
stop_service() {
    kill "$svc_pid"
    wait "$svc_pid" 2>/dev/null || true
    forget_pid "$svc_pid"
}
pipelined="redisPipelining = true"
start_service

# The reference forwarders (bench/floor.cpp): what four socket calls per
# request cost on this machine, with no HTTP framework around them; and the
# same work over one shared, pipelined Redis connection.
floor_port=$(free_port)
"$build/floor" "$floor_port" "$rport" hi:mirevol &
floor_pid=$!
measure_pids="$measure_pids $floor_pid"
wait_port "$floor_port"
pfloor_port=$(free_port)
"$build/floor" --pipelined "$pfloor_port" "$rport" hi:mirevol &
pfloor_pid=$!
measure_pids="$measure_pids $pfloor_pid"
wait_port "$pfloor_port"

# The peers: other ways to put HTTP in front of the same redis-server, each
# configured from its template in bench/peers on a free loopback port.
render() {  # template port: fills in the @...@ words
    sed -e "s|@DIR@|$tmp|g" -e "s|@PEERS@|$peers|g" -e "s|@REDIS_PORT@|$rport|g" -e "s|@PORT@|$2|g" "$1"
}
# nginx answering a fixed body: the HTTP ceiling.
fixed_port=$(free_port)
render "$peers/nginx_fixed.conf" "$fixed_port" >"$tmp/nginx-fixed.conf"
nginx -p "$tmp" -c "$tmp/nginx-fixed.conf" -e "$tmp/error-fixed.log" &
fixed_master=$!
measure_pids="$measure_pids $fixed_master"
wait_port "$fixed_port"
until [ -n "$(cat "/proc/$fixed_master/task/$fixed_master/children")" ]; do sleep 0.02; done
fixed_pids="$fixed_master $(cat "/proc/$fixed_master/task/$fixed_master/children")"

# BENCH_ONLY=coalesced needs neither webdis nor nginx's Lua module.
if [ "${BENCH_ONLY:-}" != coalesced ]; then
    webdis_port=$(free_port)
    render "$peers/webdis.json" "$webdis_port" >"$tmp/webdis.json"
    # libevent warns on stderr whenever wrk drops its connections at the end of a row.
    webdis "$tmp/webdis.json" >"$tmp/webdis.out" 2>&1 &
    webdis_pid=$!
    measure_pids="$measure_pids $webdis_pid"
    wait_port "$webdis_port"

    nginx_port=$(free_port)
    render "$peers/nginx_lua.conf" "$nginx_port" >"$tmp/nginx.conf"
    nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
    nginx_master=$!
    measure_pids="$measure_pids $nginx_master"
    wait_port "$nginx_port"
    until [ -n "$(cat "/proc/$nginx_master/task/$nginx_master/children")" ]; do sleep 0.02; done
    nginx_pids="$nginx_master $(cat "/proc/$nginx_master/task/$nginx_master/children")"
fi

ticks=$(getconf CLK_TCK)
# CPU ticks and peak memory of a front, summed over its processes (nginx has
# a master and workers).
cpu_ticks() { awk '{ t += $14 + $15 } END { print t }' $(printf '/proc/%s/stat ' ${1:-$svc_pid}); }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
hwm_kib() { awk '/^VmHWM/ { k += $2 } END { print k }' $(printf '/proc/%s/status ' ${1:-$svc_pid}); }

namew=32
row_format="%-${namew}s %5d %10.0f %9.3f %9.3f %8s %8s %10s %12s %9s\n"
table="$tmp/table"
printf 'RESULTS\n' >"$table"
run_wrk() {  # name method path concurrency [port "pids" [request-script]]
    local name=$1 method=$2 path=$3 c=$4 port=${5:-$sport} pids=${6:-$svc_pid} script="$tmp/run.lua"
    if [ -n "${7:-}" ]; then cat "$root/bench/$7" "$root/bench/report.lua" >"$script"
    elif [ "$method" = POST ]; then cat "$root/bench/post.lua" "$root/bench/report.lua" >"$script"; else cat "$root/bench/report.lua" >"$script"; fi
    local before after rbefore rafter out
    before=$(cpu_ticks "$pids")
    rbefore=$(cpu_ticks "$rpid")
    out=$("${load[@]}" wrk -t1 -c"$c" -d"${duration}s" --latency -s "$script" "http://127.0.0.1:$port$path" | grep '^RESULT')
    after=$(cpu_ticks "$pids")
    rafter=$(cpu_ticks "$rpid")
    echo "$out" | awk -v name="$name" -v c="$c" -v cpu=$((after - before)) -v rcpu=$((rafter - rbefore)) -v tck="$ticks" \
        -v hwm="$(hwm_kib "$pids")" -v fmt="$row_format" '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        rps = v["requests"] / (v["duration_us"] / 1e6)
        cpu_us = v["requests"] > 0 ? (cpu / tck) * 1e6 / v["requests"] : 0
        redis_us = v["requests"] > 0 ? (rcpu / tck) * 1e6 / v["requests"] : 0
        printf fmt, name, c, rps, v["p50_us"]/1000, v["p99_us"]/1000, v["non2xx"], v["sockerr"],
            sprintf("%.1f", cpu_us), sprintf("%.1f", redis_us), sprintf("%.1f", hwm/1024)
    }' >>"$table"
}

# One core makes redis-benchmark several times slower; fewer requests keep
# its rows about as long as the others there.
rb_requests=300000
run_redis() {  # test concurrency
    local t=$1 c=$2 n rbefore rafter
    n=$((c == 1 ? 60000 : rb_requests))
    rbefore=$(cpu_ticks "$rpid")
    "${load[@]}" redis-benchmark -h 127.0.0.1 -p "$rport" -t "$t" -P 1 -c "$c" -n "$n" --csv 2>/dev/null | tail -n 1 >"$tmp/redis.csv"
    rafter=$(cpu_ticks "$rpid")
    awk -F'","' -v name="redis-benchmark $t" -v c="$c" -v n="$n" -v rcpu=$((rafter - rbefore)) -v tck="$ticks" \
        -v fmt="$row_format" '{
            gsub(/"/, "", $0); split($0, f, ",")
            printf fmt, name, c, f[2], f[5], f[7], "-", "-", "-", sprintf("%.1f", (rcpu / tck) * 1e6 / n), "-"
        }' "$tmp/redis.csv" >>"$table"
}

# Noisy rows that the targets rest on run three times; the one with the
# median req/s is kept.
median3() {  # command [arguments...]: a run_wrk or run_redis call
    local keep=$table
    table="$tmp/runs"
    : >"$table"
    "$@"
    "$@"
    "$@"
    table=$keep
    awk -v w="$namew" '{ split(substr($0, w + 1), f, " "); print f[2] "\t" $0 }' "$tmp/runs" |
        sort -g -k1,1 | sed -n 2p | cut -f2- >>"$table"
}
at50() {  # concurrency command [arguments...]: median of three at concurrency 50, one run otherwise
    local c=$1
    shift
    if [ "$c" = 50 ]; then median3 "$@"; else "$@"; fi
}

# Every row of one placement at one concurrency; the service is left running
# in pool mode. peak_kib is the pool-mode service's largest peak RSS in the
# free placement.
peak_kib=0
run_rows() {  # concurrency [with-404]
    local c=$1 p
    at50 "$c" run_wrk "POST /v1/contribution" POST /v1/contribution "$c"
    run_wrk "GET /v1/second" GET /v1/second "$c"
    if [ -n "${2:-}" ]; then run_wrk "GET /nothing (404)" GET /nothing "$c"; fi
    p=$(hwm_kib)
    if [ "$placement" = free ] && [ "$p" -gt "$peak_kib" ]; then peak_kib=$p; fi
    # The same Redis reached over its Unix socket instead of loopback TCP.
    stop_service
    start_service "redisAddress = $rsock"
    at50 "$c" run_wrk "POST over a Unix socket" POST /v1/contribution "$c"
    # And over TLS, on its TLS port, with the certificate verified.
    stop_service
    start_service "redisAddress = 127.0.0.1:$rtls" "redisTLS = true" "redisTLSCAFile = $rca"
    at50 "$c" run_wrk "POST over TLS" POST /v1/contribution "$c"
    stop_service
    start_service "redisAddress = 127.0.0.1:$rtls" "redisTLS = true" "redisTLSCAFile = $rca" "$pipelined"
    at50 "$c" run_wrk "POST over TLS pipelined" POST /v1/contribution "$c"
    stop_service
    start_service "$pipelined"
    at50 "$c" run_wrk "POST /v1/contribution pipelined" POST /v1/contribution "$c"
    run_wrk "GET /v1/second pipelined" GET /v1/second "$c"
    stop_service
    start_service
    at50 "$c" run_redis incr "$c"
    run_redis get "$c"
    at50 "$c" run_wrk "floor forwarder POST" POST /v1/contribution "$c" "$floor_port" "$floor_pid"
    at50 "$c" run_wrk "floor pipelined POST" POST /v1/contribution "$c" "$pfloor_port" "$pfloor_pid"
    at50 "$c" run_wrk "webdis INCR" GET /INCR/hi:mirevol "$c" "$webdis_port" "$webdis_pid"
    run_wrk "webdis GET" GET /GET/hi:mirevol "$c" "$webdis_port" "$webdis_pid"
    at50 "$c" run_wrk "nginx+Lua POST" POST /v1/contribution "$c" "$nginx_port" "$nginx_pids"
    run_wrk "nginx+Lua GET" GET /v1/second "$c" "$nginx_port" "$nginx_pids"
}

col() {  # row-name concurrency field-after-the-name [table]
    awk -v n="$1" -v c="$2" -v k="$3" -v w="$namew" '{ name = substr($0, 1, w); sub(/ +$/, "", name) }
        name == n { split(substr($0, w + 1), f, " "); if (f[1] == c) print f[k] }' "${4:-$table}" | head -n 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Coalesced increments (redisCoalesce) beside plain contributions, in both
# modes at concurrency 1 and 50, with what Redis did for them: its write
# commands (INCR, INCRBY and the scripts, from INFO commandstats) and its CPU
# time (used_cpu_sys + used_cpu_user) per contribution counted, the
# contributions being what the counter grew by; beside them the references
# the targets are ratios to: redis-benchmark INCR one command per round trip
# and nginx answering a fixed body (the HTTP ceiling).
coalesced="redisCoalesce = true"
redis_info() { redis-cli -p "$rport" info "$1" | tr -d '\r'; }
redis_writes() {
    redis_info commandstats | awk -F'[:=,]' '/^cmdstat_(incr|incrby|evalsha|eval):/ { n += $3 } END { print n + 0 }'
}
redis_cpu() { redis_info cpu | awk -F: '/^used_cpu_(sys|user):/ { s += $2 } END { printf "%.6f", s }'; }
redis_counter() { redis-cli -p "$rport" get hi:mirevol; }
with_redis_figures() {  # command [arguments...]: a run_wrk of POSTs; adds writes/contribution and Redis CPU us/contribution to its row
    local writes cpu counted
    writes=$(redis_writes); cpu=$(redis_cpu); counted=$(redis_counter)
    "$@"
    awk -v w0="$writes" -v w1="$(redis_writes)" -v c0="$cpu" -v c1="$(redis_cpu)" -v n0="$counted" -v n1="$(redis_counter)" \
        'BEGIN { n = n1 - n0; if (n > 0) printf " %.3f %.1f", (w1 - w0) / n, (c1 - c0) * 1e6 / n; else printf " - -" }' >"$tmp/figures"
    sed -i "\$ s/\$/$(cat "$tmp/figures")/" "$table"
}
coalesced_rows() {
    local c
    stop_service
    table="$tmp/table5"
    printf 'RESULTS\n' >"$table"
    for c in 1 50; do
        start_service
        at50 "$c" with_redis_figures run_wrk "POST /v1/contribution" POST /v1/contribution "$c"
        stop_service
        start_service "$coalesced"
        at50 "$c" with_redis_figures run_wrk "POST coalesced" POST /v1/contribution "$c"
        stop_service
        start_service "$pipelined"
        at50 "$c" with_redis_figures run_wrk "POST pipelined" POST /v1/contribution "$c"
        stop_service
        start_service "$pipelined" "$coalesced"
        at50 "$c" with_redis_figures run_wrk "POST coalesced pipelined" POST /v1/contribution "$c"
        run_wrk "GET /v1/second coalesced pipelined" GET /v1/second "$c"
        stop_service
        at50 "$c" run_redis incr "$c"
        at50 "$c" run_wrk "nginx fixed body" GET /fixed "$c" "$fixed_port" "$fixed_pids"
    done
    table="$tmp/table"
    start_service
}
coalesced_report() {
    local t5="$tmp/table5" cp="POST coalesced pipelined" cl="POST coalesced" rb="redis-benchmark incr" fx="nginx fixed body"
    echo
    echo "coalesced increments (\"$coalesced\"), plain beside them; writes/contr is Redis's write commands per"
    echo "contribution counted, redis_us/contr its CPU time per contribution (INFO commandstats and INFO cpu):"
    header
    sed 1d "$t5" | awk -v w="$namew" '{ line = $0; n = split(substr($0, w + 1), f, " ")
        if (n >= 11) { sub(/ [^ ]+ [^ ]+$/, "", line); printf "%s   writes/contr %s  redis_us/contr %s\n", line, f[n - 1], f[n] } else print line }'
    echo "POST c50 coalesced pipelined / nginx fixed body c50:      $(ratio "$(col "$cp" 50 2 "$t5")" "$(col "$fx" 50 2 "$t5")")   (target >= 0.8)"
    echo "POST c50 coalesced pipelined / redis-benchmark incr c50:  $(ratio "$(col "$cp" 50 2 "$t5")" "$(col "$rb" 50 2 "$t5")")   (target >= 1.1)"
    echo "p99 c50 coalesced pipelined / nginx fixed body:          $(ratio "$(col "$cp" 50 4 "$t5")" "$(col "$fx" 50 4 "$t5")")   (target <= 1.2)"
    echo "POST c50 coalesced pool / redis-benchmark incr c50:       $(ratio "$(col "$cl" 50 2 "$t5")" "$(col "$rb" 50 2 "$t5")")   (target >= 1.0)"
    echo "c1 p50/p99 ms, coalesced / plain: pool $(col "$cl" 1 3 "$t5")/$(col "$cl" 1 4 "$t5") / $(col "POST /v1/contribution" 1 3 "$t5")/$(col "POST /v1/contribution" 1 4 "$t5"), pipelined $(col "$cp" 1 3 "$t5")/$(col "$cp" 1 4 "$t5") / $(col "POST pipelined" 1 3 "$t5")/$(col "POST pipelined" 1 4 "$t5")   (target: within noise)"
}

if [ "${BENCH_ONLY:-}" = coalesced ]; then
    progress "coalesced rows only (BENCH_ONLY=coalesced)"
    coalesced_rows
    report() {
        header() {
            printf "\n%-${namew}s %5s %10s %9s %9s %8s %8s %10s %12s %9s\n" \
                endpoint conc req/s p50_ms p99_ms non2xx sockerr cpu_us/req redis_us/req peak_MiB
        }
        coalesced_report
        echo
        echo "make bench BENCH_ONLY=coalesced took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s (BENCH_SECONDS=$duration)"
    }
    report | tee "$out/bench-coalesced.txt"
    exit 0
fi

for c in 1 16 50; do
    progress "free placement, concurrency $c"
    run_rows "$c" with-404
done

# With Redis holding every write back, 51 simultaneous contributions need 51
# connections: the one beyond the pool's limit must be refused at once, the
# other 50 answered once Redis lets go.
progress "burst and idle connections"
redis-cli -p "$rport" client pause 2000 write >/dev/null
read -r burst_refused burst_refused_ms burst_last_ms < <("$build/probe" burst "$sport" 51 || echo "? ? ?")

rss_before=$(rss_kib)
"$build/probe" idle "$sport" 1000 6 >"$tmp/idle.out" &
idle_pid=$!
measure_pids="$measure_pids $idle_pid"
sleep 4
rss_idle=$(rss_kib)
idle_open=$(head -n 1 "$tmp/idle.out" || echo 0)
wait "$idle_pid" || true
forget_pid "$idle_pid"

# The concurrency-50 rows again with one I/O thread ("ioThreads = 1"): on a
# small machine that wrk and Redis share, a thread per core competes with them.
progress "one I/O thread"
stop_service
start_service "ioThreads = 1"
table="$tmp/table1"
printf 'RESULTS\n' >"$table"
run_wrk "POST /v1/contribution" POST /v1/contribution 50
run_wrk "GET /v1/second" GET /v1/second 50
run_wrk "GET /nothing (404)" GET /nothing 50
run_redis incr 50
run_redis get 50
run_wrk "floor forwarder POST" POST /v1/contribution 50 "$floor_port" "$floor_pid"
# Pipelined, one I/O thread gathers every command into its one connection:
# on two cores shared with Redis and wrk that beats two half-full batches.
stop_service
start_service "ioThreads = 1" "$pipelined"
median3 run_wrk "POST /v1/contribution pipelined" POST /v1/contribution 50
run_wrk "GET /v1/second pipelined" GET /v1/second 50

# The concurrency-50 rows once more with the administration server on and
# scraped once a second: counting must cost the requests next to nothing.
progress "administration server on"
stop_service
aport=$(free_port)
start_service "EnableAdmin = true" "AdminAddr = 127.0.0.1" "AdminPort = $aport"
scrape() {
    exec 3<>"/dev/tcp/127.0.0.1/$aport" || return 0
    printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
    cat <&3 >/dev/null
    exec 3>&-
}
(while kill -0 "$svc_pid" 2>/dev/null; do scrape; sleep 1; done) &
scraper_pid=$!
measure_pids="$measure_pids $scraper_pid"
table="$tmp/table2"
printf 'RESULTS\n' >"$table"
run_wrk "POST /v1/contribution" POST /v1/contribution 50
run_wrk "GET /v1/second" GET /v1/second 50
kill "$scraper_pid" 2>/dev/null || true
wait "$scraper_pid" 2>/dev/null || true
forget_pid "$scraper_pid"

# Contributions with an Idempotency-Key (a fresh key on each, so every one
# counts: the script's full path) and under a rate limit no client reaches
# (100,000 a second, a burst of a million), in memory and shared in Redis:
# what each costs next to a plain contribution run just before it.
progress "idempotency keys and rate limits"
stop_service
table="$tmp/table4"
printf 'RESULTS\n' >"$table"
start_service
median3 run_wrk "POST /v1/contribution" POST /v1/contribution 50
stop_service
start_service "idempotencyRetention = 86400"
median3 run_wrk "POST with Idempotency-Key" POST /v1/contribution 50 "$sport" "$svc_pid" post-keyed.lua
stop_service
unreached="rateLimit = 6000000"
start_service "$unreached" "rateLimitBurst = 1000000"
median3 run_wrk "POST, rate limit per instance" POST /v1/contribution 50
stop_service
start_service "$unreached" "rateLimitBurst = 1000000" "rateLimitScope = shared"
median3 run_wrk "POST, rate limit shared" POST /v1/contribution 50
stop_service
start_service

progress "coalesced increments"
coalesced_rows

# One core: every front and redis-server on front_cpu, the load on load_cpu.
# Afterwards everything gets the CPUs this script was given back.
table="$tmp/table3"
printf 'RESULTS\n' >"$table"
if [ -n "$load_cpu" ]; then
    progress "one-core placement, concurrency 50"
    stop_service
    placement=one-core
    load=(taskset -c "$load_cpu")
    rb_requests=100000
    place "$rpid" "$floor_pid" "$pfloor_pid" "$webdis_pid" $nginx_pids
    start_service
    run_rows 50
    placement=free
    load=()
    for p in "$rpid" "$svc_pid" "$floor_pid" "$pfloor_pid" "$webdis_pid" $nginx_pids; do
        taskset -apc "$allowed_cpus" "$p" >/dev/null
    done
fi

table="$tmp/table"
report() {
    header() {
        printf "\n%-${namew}s %5s %10s %9s %9s %8s %8s %10s %12s %9s\n" \
            endpoint conc req/s p50_ms p99_ms non2xx sockerr cpu_us/req redis_us/req peak_MiB
    }
    echo "Rows named \"... pipelined\" run the service with \"$pipelined\"; cpu_us/req is the front's CPU time"
    echo "per request, redis_us/req the redis-server's. At concurrency 50, the POST and INCR rows of the"
    echo "service (both modes, over a Unix socket and over TLS), the floors, webdis, nginx+Lua and"
    echo "redis-benchmark are the median run (by req/s) of three, in each placement. \"POST over a Unix"
    echo "socket\" reaches the same redis-server at its socket (redisAddress = the path) instead of loopback"
    echo "TCP; \"POST over TLS\" at its TLS port (redisTLS, the certificate verified against the run's CA)."
    header
    sed 1d "$tmp/table"
    echo
    echo "concurrency 50 again, one I/O thread (ioThreads = 1):"
    header
    sed 1d "$tmp/table1"
    echo
    echo "concurrency 50 again, administration server on and scraped once a second:"
    header
    sed 1d "$tmp/table2"
    echo
    if [ -n "$load_cpu" ]; then
        echo "concurrency 50 again, one core: the front under test and redis-server on CPU $front_cpu, wrk and redis-benchmark on CPU $load_cpu:"
        header
        sed 1d "$tmp/table3"
    else
        echo "one-core placement skipped: this script may use only CPU $allowed_cpus"
    fi

    local post50 incr50 floor50 post1 incr1 floor1 nf50 nf16 admin_post admin_get t1="$tmp/table1" t3="$tmp/table3"
    post50=$(col "POST /v1/contribution" 50 2); incr50=$(col "redis-benchmark incr" 50 2); floor50=$(col "floor forwarder POST" 50 2)
    post1=$(col "POST /v1/contribution" 1 2); incr1=$(col "redis-benchmark incr" 1 2); floor1=$(col "floor forwarder POST" 1 2)
    nf50=$(col "GET /nothing (404)" 50 2); nf16=$(col "GET /nothing (404)" 16 2)
    echo
    echo "POST c50 / redis-benchmark incr c50:   $(ratio "$post50" "$incr50")   (target >= 0.9)"
    echo "POST c1  / redis-benchmark incr c1:    $(ratio "$post1" "$incr1")   (target >= 0.5)"
    echo "404 c50 / 404 c16:                     $(ratio "$nf50" "$nf16")   (target >= 0.9)"
    echo "POST c50 / floor forwarder c50:        $(ratio "$post50" "$floor50")   (the forwarder itself: $(ratio "$floor50" "$incr50") of incr c50)"
    echo "POST c1  / floor forwarder c1:         $(ratio "$post1" "$floor1")   (the forwarder itself: $(ratio "$floor1" "$incr1") of incr c1)"
    echo "CPU us/request c50: POST $(col "POST /v1/contribution" 50 7), GET $(col "GET /v1/second" 50 7)   (target <= 20)"
    echo "CPU us/request c50, floor forwarder: $(col "floor forwarder POST" 50 7); p99 ms $(col "floor forwarder POST" 50 4)"
    echo "p99 ms c50: POST $(col "POST /v1/contribution" 50 4), GET $(col "GET /v1/second" 50 4)   (target <= 2)"
    local ux="POST over a Unix socket"
    echo "POST over a Unix socket / over loopback TCP, c50: req/s $(ratio "$(col "$ux" 50 2)" "$post50"), CPU us/request $(col "$ux" 50 7) / $(col "POST /v1/contribution" 50 7), Redis CPU us/request $(col "$ux" 50 8) / $(col "POST /v1/contribution" 50 8), p99 ms $(col "$ux" 50 4) / $(col "POST /v1/contribution" 50 4)"
    local tl="POST over TLS" tlp="POST over TLS pipelined" pp="POST /v1/contribution pipelined"
    echo "POST over TLS / over loopback TCP, c50: req/s $(ratio "$(col "$tl" 50 2)" "$post50"), CPU us/request $(col "$tl" 50 7) / $(col "POST /v1/contribution" 50 7), Redis CPU us/request $(col "$tl" 50 8) / $(col "POST /v1/contribution" 50 8), p99 ms $(col "$tl" 50 4) / $(col "POST /v1/contribution" 50 4)"
    echo "POST over TLS / over loopback TCP, pipelined, c50: req/s $(ratio "$(col "$tlp" 50 2)" "$(col "$pp" 50 2)"), CPU us/request $(col "$tlp" 50 7) / $(col "$pp" 50 7), Redis CPU us/request $(col "$tlp" 50 8) / $(col "$pp" 50 8)"
    echo "peak RSS under load: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB   (target <= 12)"
    echo "1000 idle keep-alive connections ($idle_open open): +$(awk -v a="$rss_idle" -v b="$rss_before" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB   (target <= 8)"
    echo "start-up to listening: ${startup_ms} ms   (target < 20)"
    echo "one I/O thread, c50: POST / redis-benchmark incr $(ratio "$(col "POST /v1/contribution" 50 2 "$t1")" "$(col "redis-benchmark incr" 50 2 "$t1")"), POST / floor forwarder $(ratio "$(col "POST /v1/contribution" 50 2 "$t1")" "$(col "floor forwarder POST" 50 2 "$t1")"), CPU us/request POST $(col "POST /v1/contribution" 50 7 "$t1") GET $(col "GET /v1/second" 50 7 "$t1"), p99 ms POST $(col "POST /v1/contribution" 50 4 "$t1") GET $(col "GET /v1/second" 50 4 "$t1")"
    admin_post=$(col "POST /v1/contribution" 50 2 "$tmp/table2"); admin_get=$(col "GET /v1/second" 50 2 "$tmp/table2")
    echo "administration server on and scraped, c50: POST $(ratio "$admin_post" "$post50"), GET $(ratio "$admin_get" "$(col "GET /v1/second" 50 2)") of the rows with it off   (target: within noise)"
    echo "51 simultaneous POSTs, Redis paused 2 s: $burst_refused refused as exhausted after $burst_refused_ms ms, last answer after $burst_last_ms ms   (target: 1 refused at once)"
    local t4="$tmp/table4" plain4
    plain4=$(col "POST /v1/contribution" 50 2 "$t4")
    echo
    echo "idempotency keys and rate limits, c50, each run beside a plain POST run:"
    header
    sed 1d "$t4"
    echo "POST with Idempotency-Key / plain POST:    $(ratio "$(col "POST with Idempotency-Key" 50 2 "$t4")" "$plain4")"
    echo "POST, rate limit per instance / plain:     $(ratio "$(col "POST, rate limit per instance" 50 2 "$t4")" "$plain4")"
    echo "POST, rate limit shared / plain:           $(ratio "$(col "POST, rate limit shared" 50 2 "$t4")" "$plain4")"
    echo "plain POST here / plain POST above:        $(ratio "$plain4" "$post50")   (requests without a key: unchanged within noise)"

    local pp="POST /v1/contribution pipelined" pg="GET /v1/second pipelined" ppost50 webdis50 nginx50 pfloor50
    ppost50=$(col "$pp" 50 2); webdis50=$(col "webdis INCR" 50 2); nginx50=$(col "nginx+Lua POST" 50 2); pfloor50=$(col "floor pipelined POST" 50 2)
    echo
    echo "pipelining off / on, c50: req/s POST $post50 / $ppost50, GET $(col "GET /v1/second" 50 2) / $(col "$pg" 50 2); CPU us/request POST $(col "POST /v1/contribution" 50 7) / $(col "$pp" 50 7); Redis CPU us/request POST $(col "POST /v1/contribution" 50 8) / $(col "$pp" 50 8); p99 ms POST $(col "POST /v1/contribution" 50 4) / $(col "$pp" 50 4)"
    echo "POST c50 pipelined / webdis INCR c50:           $(ratio "$ppost50" "$webdis50")   (target >= 1.3)"
    echo "POST c50 pipelined / redis-benchmark incr c50:  $(ratio "$ppost50" "$incr50")   (target >= 1.0)"
    echo "CPU us/request c50, POST pipelined: $(col "$pp" 50 7)   (target <= 15)"
    echo "p99 ms c50, POST pipelined: $(col "$pp" 50 4)   (target <= 1.5)"
    echo "floor pipelined / floor forwarder c50: $(ratio "$pfloor50" "$floor50"); POST c50 pipelined / floor pipelined c50: $(ratio "$ppost50" "$pfloor50")"
    local p1; p1=$(col "$pp" 50 2 "$t1")
    echo "one I/O thread, POST c50 pipelined: / webdis INCR c50 $(ratio "$p1" "$webdis50")   (target >= 1.3), / redis-benchmark incr c50 $(ratio "$p1" "$incr50")   (target >= 1.0), CPU us/request $(col "$pp" 50 7 "$t1")   (target <= 15), p99 ms $(col "$pp" 50 4 "$t1")   (target <= 1.5)"
    if [ -n "$load_cpu" ]; then
        echo "one core, pipelining off / on, c50: req/s POST $(col "POST /v1/contribution" 50 2 "$t3") / $(col "$pp" 50 2 "$t3"), GET $(col "GET /v1/second" 50 2 "$t3") / $(col "$pg" 50 2 "$t3"); CPU us/request POST $(col "POST /v1/contribution" 50 7 "$t3") / $(col "$pp" 50 7 "$t3"); Redis CPU us/request POST $(col "POST /v1/contribution" 50 8 "$t3") / $(col "$pp" 50 8 "$t3")"
        echo "one core, POST c50 pipelined / webdis INCR c50: $(ratio "$(col "$pp" 50 2 "$t3")" "$(col "webdis INCR" 50 2 "$t3")")   (target >= 1.3)"
        echo "one core, Redis CPU us/request c50: serving POST pipelined $(col "$pp" 50 8 "$t3"), serving webdis INCR $(col "webdis INCR" 50 8 "$t3")   (target: the service's <= webdis's)"
    fi
    local nginx_line="nginx+Lua, for information: POST c50 pipelined / nginx+Lua POST c50 $(ratio "$ppost50" "$nginx50"), nginx+Lua POST / webdis INCR c50 $(ratio "$nginx50" "$webdis50"), CPU us/request nginx+Lua POST c50 $(col "nginx+Lua POST" 50 7)"
    if [ -n "$load_cpu" ]; then
        nginx_line="$nginx_line; one core: POST pipelined / nginx+Lua POST $(ratio "$(col "$pp" 50 2 "$t3")" "$(col "nginx+Lua POST" 50 2 "$t3")")"
    fi
    echo "$nginx_line"
    coalesced_report
    echo
    echo "make bench took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s (BENCH_SECONDS=$duration)"
}
report | tee "$out/bench.txt"

# The chart: requests per second by concurrency in the free placement, and
# the concurrency-50 figures of the one-core placement as bars.
charted=("POST /v1/contribution" "POST /v1/contribution pipelined" "floor forwarder POST" "floor pipelined POST"
    "redis-benchmark incr" "webdis INCR" "nginx+Lua POST")
labels=("service POST, pool" "service POST, pipelined" "floor forwarder" "floor pipelined"
    "redis-benchmark incr" "webdis INCR" "nginx+Lua POST")
{
    printf '"connections"'
    printf ' "%s"' "${labels[@]}"
    echo
    for c in 1 16 50; do
        printf '%s' "$c"
        for name in "${charted[@]}"; do v=$(col "$name" "$c" 2); printf ' %s' "${v:-?}"; done
        echo
    done
} >"$tmp/free.dat"
free_plot='set title "Free placement: requests per second by number of connections"
set xlabel "concurrent connections"
set ylabel "requests per second"
set xrange [0:55]
set xtics ("1" 1, "16" 16, "50" 50)
set yrange [0:*]
set grid ytics
set key outside right top
plot for [i=2:8] "'"$tmp"'/free.dat" using 1:i with linespoints linewidth 2 pointsize 1 title columnheader(i)'
{
    echo "set terminal svg size 900,$([ -n "$load_cpu" ] && echo 1100 || echo 550) dynamic noenhanced font \"sans,12\" background rgb \"white\""
    echo "set output \"$out/bench.svg\""
    echo 'set datafile missing "?"'
    if [ -z "$load_cpu" ]; then
        echo "$free_plot"
    else
        for i in "${!charted[@]}"; do
            v=$(col "${charted[$i]}" 50 2 "$tmp/table3")
            printf '"%s" %s\n' "${labels[$i]}" "${v:-?}"
        done >"$tmp/onecore.dat"
        echo "set multiplot layout 2,1 title \"Counter benchmark, $duration s per row\""
        echo "$free_plot"
        cat <<PLOT
set title "One core (front and Redis on CPU $front_cpu, load on CPU $load_cpu): requests per second at 50 connections"
set xlabel "front"
set xrange [*:*]
set xtics autofreq rotate by -25 nomirror
set style data histograms
set style histogram clustered
set style fill solid 0.8 border -1
set boxwidth 0.7
set offsets 0, 0, graph 0.08, 0
set key off
plot "$tmp/onecore.dat" using 2:xtic(1), "" using 0:2:(sprintf("%.0f", \$2)) with labels offset 0,0.8
unset multiplot
PLOT
    fi
} >"$tmp/chart.gp"
gnuplot "$tmp/chart.gp"
echo
echo "report: $out/bench.txt"
echo "chart:  $out/bench.svg"
