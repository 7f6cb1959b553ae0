# The two everyday commands: `make run` and `make test`. Both install what is
# missing from Debian first.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps build run test fuzz bench clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target quorvane -- --no-print-directory | grep -v -e '^\[' -e 'Entering directory' -e 'Leaving directory' || true
	@test -x $(BUILD)/quorvane

run: build
	@scripts/run.sh $(BUILD)/quorvane

# Chromium is a test dependency too: the browser test of static files must
# run wherever the suite runs, not skip for want of it.
test:
	@scripts/install-deps.sh chromium
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSVC_SANITIZE=address,undefined -DSVC_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@scripts/with-redis.sh ctest --test-dir $(TEST_BUILD) --output-on-failure -j$(JOBS) --timeout 300

# Each fuzz target runs FUZZ_SECONDS on a copy of its corpus in $(FUZZ_BUILD);
# any crash fails the command.
fuzz:
	@scripts/install-deps.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVC_FUZZ=ON -DSVC_TESTS=OFF \
		-DSVC_WERROR=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_http_request fuzz_resp_reply fuzz_ini fuzz_form \
		fuzz_accept_encoding fuzz_path_range fuzz_json_writer
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_BUILD)

bench:
	@scripts/install-deps.sh wrk
	@scripts/bench.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) build-release
