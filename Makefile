# The two everyday commands: `make run` and `make test`. Both install what is
# missing from Debian first.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan

.PHONY: deps build run test soak bench install clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target quorvane -- --no-print-directory | grep -v -e '^\[' -e 'Entering directory' -e 'Leaving directory' || true
	@test -x $(BUILD)/quorvane

run: build
	@scripts/run.sh $(BUILD)/quorvane

# Chromium and its WebDriver are test dependencies too: the browser tests of
# static files and of the counter's page must run wherever the suite runs,
# not skip for want of them. systemd brings systemd-analyze, which checks the
# service's unit file.
test:
	@scripts/install-deps.sh chromium chromium-driver systemd
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSVC_SANITIZE=address,undefined -DSVC_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@scripts/with-redis.sh ctest --test-dir $(TEST_BUILD) --output-on-failure -j$(JOBS) --timeout 300 -LE soak

# The long hostile runs, on a build without sanitizers so that the memory
# figures they check are the service's own.
SOAK_BUILD ?= build-soak
soak: deps
	@cmake -S . -B $(SOAK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(SOAK_BUILD) -j$(JOBS) --target soak_test quorvane
	@scripts/with-redis.sh ctest --test-dir $(SOAK_BUILD) --output-on-failure -L soak -V

# A Release build installed under PREFIX (binary, systemd unit) and at the
# service's fixed paths (/etc/quorvane/conf/app.conf, kept when already there;
# /data/repo/quorvane/logs). DESTDIR stages the whole tree elsewhere.
PREFIX ?= /usr/local
RELEASE_BUILD ?= build-release
install: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DSVC_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j$(JOBS) --target quorvane
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD)

bench:
	@scripts/install-deps.sh wrk
	@scripts/bench.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(SOAK_BUILD) $(RELEASE_BUILD)
