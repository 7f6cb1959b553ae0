#!/bin/bash
# Side-by-side benchmark: the service (Release build, run mode prod) against
# redis-benchmark on the same machine in the same run. Every figure that
# matters is reported as a ratio to the reference measured here and now.
set -euo pipefail
duration=${BENCH_SECONDS:-10}
# shellcheck source=scripts/measure-env.sh
source "$(dirname "$0")/measure-env.sh"
measure_setup quorvane-bench quorvane-bench

# Start-up to listening, without Redis involvement: median of five starts.
startups=()
for _ in 1 2 3 4 5; do startups+=("$("$build/probe" startup "$build/quorvane" "$sport" "$tmp/svc")"); done
startup_ms=$(printf '%s\n' "${startups[@]}" | sort -n | sed -n 3p)

start_service() {
    (cd "$tmp/svc" && exec "$build/quorvane") >"$tmp/svc.out" 2>"$tmp/svc.err" &
    svc_pid=$!
    measure_pids="$measure_pids $svc_pid"
    until (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null; do sleep 0.02; done
}
start_service

# The reference forwarder (bench/floor.cpp): what four socket calls per
# request cost on this machine, with no HTTP framework around them.
floor_port=$(free_port)
"$build/floor" "$floor_port" "$rport" hi:mirevol &
floor_pid=$!
measure_pids="$measure_pids $floor_pid"
until (exec 3<>"/dev/tcp/127.0.0.1/$floor_port") 2>/dev/null; do sleep 0.02; done

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$svc_pid}/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/${1:-$svc_pid}/status"; }

table="$tmp/table"
printf 'RESULTS\n' >"$table"
run_wrk() {  # name method path concurrency [port pid]
    local name=$1 method=$2 path=$3 c=$4 port=${5:-$sport} pid=${6:-$svc_pid} script="$tmp/run.lua"
    if [ "$method" = POST ]; then cat "$root/bench/post.lua" "$root/bench/report.lua" >"$script"; else cat "$root/bench/report.lua" >"$script"; fi
    local before after out
    before=$(cpu_ticks "$pid")
    out=$(wrk -t1 -c"$c" -d"${duration}s" --latency -s "$script" "http://127.0.0.1:$port$path" | grep '^RESULT')
    after=$(cpu_ticks "$pid")
    echo "$out" | awk -v name="$name" -v c="$c" -v cpu=$((after - before)) -v tck="$ticks" -v hwm="$(hwm_kib "$pid")" '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        rps = v["requests"] / (v["duration_us"] / 1e6)
        cpu_us = v["requests"] > 0 ? (cpu / tck) * 1e6 / v["requests"] : 0
        printf "%-22s %5d %10.0f %9.3f %9.3f %8d %8d %10.1f %9.1f\n", name, c, rps, v["p50_us"]/1000, v["p99_us"]/1000, v["non2xx"], v["sockerr"], cpu_us, hwm/1024
    }' >>"$table"
}

run_redis() {  # test concurrency
    local t=$1 c=$2 n
    n=$((c == 1 ? 60000 : 300000))
    redis-benchmark -h 127.0.0.1 -p "$rport" -t "$t" -P 1 -c "$c" -n "$n" --csv 2>/dev/null | tail -n 1 |
        awk -F'","' -v name="redis-benchmark $t" -v c="$c" '{
            gsub(/"/, "", $0); split($0, f, ",")
            printf "%-22s %5d %10.0f %9.3f %9.3f %8s %8s %10s %9s\n", name, c, f[2], f[5], f[7], "-", "-", "-", "-"
        }' >>"$table"
}

for c in 1 16 50; do
    run_wrk "POST /v1/contribution" POST /v1/contribution "$c"
    run_wrk "GET /v1/second" GET /v1/second "$c"
    run_wrk "GET /nothing (404)" GET /nothing "$c"
    run_redis incr "$c"
    run_redis get "$c"
    run_wrk "floor forwarder POST" POST /v1/contribution "$c" "$floor_port" "$floor_pid"
done
peak_kib=$(hwm_kib)

# With Redis holding every write back, 51 simultaneous contributions need 51
# connections: the one beyond the pool's limit must be refused at once, the
# other 50 answered once Redis lets go.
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

# The concurrency-50 rows again with one I/O thread ("ioThreads = 1"): on a
# small machine that wrk and Redis share, a thread per core competes with them.
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
echo "ioThreads = 1" >>"$tmp/svc/conf/app.conf"
start_service
table="$tmp/table1"
printf 'RESULTS\n' >"$table"
run_wrk "POST /v1/contribution" POST /v1/contribution 50
run_wrk "GET /v1/second" GET /v1/second 50
run_wrk "GET /nothing (404)" GET /nothing 50
run_redis incr 50
run_redis get 50
run_wrk "floor forwarder POST" POST /v1/contribution 50 "$floor_port" "$floor_pid"

# The concurrency-50 rows once more with the administration server on and
# scraped once a second: counting must cost the requests next to nothing.
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
sed -i '/^ioThreads = 1$/d' "$tmp/svc/conf/app.conf"
aport=$(free_port)
printf 'EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = %s\n' "$aport" >>"$tmp/svc/conf/app.conf"
start_service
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

header() { printf '\n%-22s %5s %10s %9s %9s %8s %8s %10s %9s\n' endpoint conc req/s p50_ms p99_ms non2xx sockerr cpu_us/req peak_MiB; }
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
table="$tmp/table"
col() {  # name-regex concurrency field-from-end
    awk -v n="$1" -v c="$2" -v k="$3" '{ name = substr($0, 1, 22) } name ~ n { split(substr($0, 23), f, " "); if (f[1] == c) print f[k] }' "$table" | head -n 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

post50=$(col "^POST" 50 2); incr50=$(col "redis-benchmark incr" 50 2); floor50=$(col "floor" 50 2)
post1=$(col "^POST" 1 2); incr1=$(col "redis-benchmark incr" 1 2); floor1=$(col "floor" 1 2)
nf50=$(col "404" 50 2); nf16=$(col "404" 16 2)
echo
echo "POST c50 / redis-benchmark incr c50:   $(ratio "$post50" "$incr50")   (target >= 0.9)"
echo "POST c1  / redis-benchmark incr c1:    $(ratio "$post1" "$incr1")   (target >= 0.5)"
echo "404 c50 / 404 c16:                     $(ratio "$nf50" "$nf16")   (target >= 0.9)"
echo "POST c50 / floor forwarder c50:        $(ratio "$post50" "$floor50")   (the forwarder itself: $(ratio "$floor50" "$incr50") of incr c50)"
echo "POST c1  / floor forwarder c1:         $(ratio "$post1" "$floor1")   (the forwarder itself: $(ratio "$floor1" "$incr1") of incr c1)"
echo "CPU us/request c50: POST $(col "^POST" 50 7), GET $(col "GET /v1" 50 7)   (target <= 20)"
echo "CPU us/request c50, floor forwarder: $(col "floor" 50 7); p99 ms $(col "floor" 50 4)"
echo "p99 ms c50: POST $(col "^POST" 50 4), GET $(col "GET /v1" 50 4)   (target <= 2)"
echo "peak RSS under load: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB   (target <= 12)"
echo "1000 idle keep-alive connections ($idle_open open): +$(awk -v a="$rss_idle" -v b="$rss_before" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB   (target <= 8)"
echo "start-up to listening: ${startup_ms} ms   (target < 20)"
table="$tmp/table1"
echo "one I/O thread, c50: POST / redis-benchmark incr $(ratio "$(col "^POST" 50 2)" "$(col "redis-benchmark incr" 50 2)"), POST / floor forwarder $(ratio "$(col "^POST" 50 2)" "$(col "floor" 50 2)"), CPU us/request POST $(col "^POST" 50 7) GET $(col "GET /v1" 50 7), p99 ms POST $(col "^POST" 50 4) GET $(col "GET /v1" 50 4)"
table="$tmp/table2"
admin_post=$(col "^POST" 50 2); admin_get=$(col "GET /v1" 50 2)
echo "administration server on and scraped, c50: POST $(ratio "$admin_post" "$post50"), GET $(ratio "$admin_get" "$(table="$tmp/table" col "GET /v1" 50 2)") of the rows with it off   (target: within noise)"
echo "51 simultaneous POSTs, Redis paused 2 s: $burst_refused refused as exhausted after $burst_refused_ms ms, last answer after $burst_last_ms ms   (target: 1 refused at once)"
