# The two everyday commands: `make run` and `make test`. Both install what is
# missing from Debian first.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Every process the suite starts (tests and the service binary they spawn)
# writes its race reports here, so a race in a spawned server fails the run
# even where the test only looks at the answers.
TSAN_REPORTS = $(CURDIR)/$(TSAN_BUILD)/tsan-reports
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps build run check-config test check soak fuzz bench ha-test cluster-test install deb clean

deps:
	@scripts/install-deps.sh

# The compiler's progress shows, so that a first build (about two minutes on two
# cores) does not look like a hang; a failed build stops here instead of
# running an older binary.
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@echo "building $(BUILD)/quorvane: a first build takes about two minutes on two cores, later ones only what changed"
	@start=$$(date +%s); cmake --build $(BUILD) -j$(JOBS) --target quorvane quorvane-check -- --no-print-directory && \
		echo "built $(BUILD)/quorvane in $$(( $$(date +%s) - start )) s"

# The repository's configuration is checked before it is served, as the
# systemd unit does with the installed one.
run: build
	@$(BUILD)/quorvane-check config/app.conf
	@scripts/run.sh $(BUILD)/quorvane

# Reads CONF the way the service would and reports each mistake it would pass
# over in silence, with file and line; fails on an error, not on warnings.
# Without CONF: the repository's config/app.conf, what make run serves with.
CONF ?= config/app.conf
check-config: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target quorvane-check -- --no-print-directory >/dev/null
	@$(BUILD)/quorvane-check $(CONF)

# Chromium and its WebDriver are test dependencies too: the browser tests of
# static files and of the counter's page must run wherever the suite runs,
# not skip for want of them; so are nginx, for the reverse-proxy test, and
# systemd, whose systemd-analyze checks the service's unit file; and the
# tools that build and check the Debian package; and openssl, which makes the
# certificates of the tests of Redis over TLS; and promtool, which checks
# and unit-tests the Prometheus rules of deploy/prometheus.
test:
	@scripts/install-deps.sh chromium chromium-driver nginx-light systemd deb openssl promtool
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSVC_SANITIZE=address,undefined -DSVC_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@scripts/with-redis.sh ctest --test-dir $(TEST_BUILD) --output-on-failure -j$(JOBS) --timeout 300 -LE soak
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSVC_SANITIZE=thread -DSVC_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS)
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
		scripts/with-redis.sh ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) --timeout 300 -LE soak; \
		status=$$?; \
		if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
			echo "ThreadSanitizer reports (in $(TSAN_REPORTS)):"; cat $(TSAN_REPORTS)/*; exit 1; \
		fi; \
		exit $$status

# The inner loop: make test's ASan+UBSan build (the same build directory, so
# nothing is built twice) and its tests, less those that need a browser, the
# package tools, systemd's tools, a Redis Cluster or promtool (by their ctest
# labels), and no TSan run. make test stays the whole suite.
CHECK_LEAVES_OUT = soak|browser|package|systemd|cluster|promtool
check:
	@scripts/install-deps.sh nginx-light openssl
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSVC_SANITIZE=address,undefined -DSVC_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@scripts/with-redis.sh ctest --test-dir $(TEST_BUILD) --output-on-failure -j$(JOBS) --timeout 300 \
		-LE '$(CHECK_LEAVES_OUT)'

# The long hostile runs, on a build without sanitizers so that the memory
# figures they check are the service's own.
SOAK_BUILD ?= build-soak
soak: deps
	@cmake -S . -B $(SOAK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(SOAK_BUILD) -j$(JOBS) --target soak_test quorvane
	@scripts/with-redis.sh ctest --test-dir $(SOAK_BUILD) --output-on-failure -L soak -V

# Each fuzz target runs FUZZ_SECONDS on a copy of its corpus in $(FUZZ_BUILD);
# any crash fails the command.
fuzz:
	@scripts/install-deps.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVC_FUZZ=ON -DSVC_TESTS=OFF \
		-DSVC_WERROR=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_http_request fuzz_resp_reply fuzz_ini fuzz_form \
		fuzz_accept_encoding fuzz_path_range fuzz_json_writer
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_BUILD)

# The live count under load: Redis commands by number of watchers, 10,000
# idle watchers' memory and their effect on throughput, and 1,000 watchers
# behind nginx and two instances (scripts/stream-bench.sh). Any nginx will
# do: make test's nginx-light or make bench's nginx-extras.
.PHONY: stream-bench
stream-bench:
	@scripts/install-deps.sh wrk
	@command -v nginx >/dev/null || scripts/install-deps.sh nginx-light
	@scripts/stream-bench.sh

# A Release build installed under PREFIX (binary, systemd unit) and at the
# service's fixed paths (/etc/quorvane/conf/app.conf, kept when already there;
# /data/repo/quorvane/logs). DESTDIR stages the whole tree elsewhere.
PREFIX ?= /usr/local
RELEASE_BUILD ?= build-release
install: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DSVC_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j$(JOBS) --target quorvane quorvane-check
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD)

# The Debian package quorvane_<version>_<arch>.deb in $(DEB_BUILD), from a
# Release build there (scripts/deb.sh); lintian's verdict follows.
DEB_BUILD ?= build-deb
deb:
	@scripts/install-deps.sh deb
	@JOBS=$(JOBS) scripts/deb.sh $(DEB_BUILD) >/dev/null
	@lintian --fail-on error,warning $$(cat $(DEB_BUILD)/deb-file.txt) && echo "built $$(cat $(DEB_BUILD)/deb-file.txt)"

# The Redis failover recipe of deploy/ha under load: how long contributions
# fail when the primary dies, and whether values repeat. The service asks the
# Sentinels; HA_HAPROXY=1 puts HAProxy in the data path instead.
ha-test: build
	@scripts/install-deps.sh haproxy curl
	@scripts/ha-test.sh $(BUILD)/quorvane

# Six Redis Cluster nodes on loopback (ports 7101-7106 and their bus ports),
# the counter's slot moved to another primary under load, then its new owner
# killed; reports the failed requests and any value handed out twice.
cluster-test: build
	@scripts/install-deps.sh curl
	@scripts/cluster-test.sh $(BUILD)/quorvane

# The peers and the chart are benchmark-only dependencies, never installed by
# make test. lua-nginx-redis pulls in nginx-extras, which shares Debian's
# nginx binary with make test's nginx-light, so either target may run after
# the other.
bench:
	@scripts/install-deps.sh wrk webdis libnginx-mod-http-lua lua-nginx-redis gnuplot-nox openssl
	@scripts/bench.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(SOAK_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) $(DEB_BUILD)
