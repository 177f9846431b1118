# The two entry points a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench clean format soak install package

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The sidecar, the demo controller and a sample clip in the foreground; Ctrl+C stops them all.
run: build
	exec env SIDECAR_BIN="$(abspath $(BUILD_DIR))/sidecar" scripts/run-demo

# The binary, its systemd unit and its environment file under PREFIX (staged under DESTDIR when set).
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# A Debian package of the same install for /usr, written to the build folder.
package: build
	cmake --build $(BUILD_DIR) --target package

# Every suite in the normal build (the network bed's shaped-link case with no other test beside
# it), the format and static checks, then the unit, black-box and fuzz-replay suites (not the real-time
# network case) under AddressSanitizer + UndefinedBehaviorSanitizer and the concurrency tests
# under ThreadSanitizer, and last the clang build with the thread-safety analysis.
# The passes run one after the other (they share fixed ports); any sanitizer report fails the run.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory lint
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-thread-safety

ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
TSA_BUILD_DIR ?= build-tsa
SANITIZER_BUILD_TYPE ?= RelWithDebInfo

.PHONY: test-asan test-tsan test-thread-safety
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZER_BUILD_TYPE) -DSIDECAR_SANITIZE=address \
	  -DSIDECAR_BENCHES=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) -L 'unit|e2e|fuzz-replay' --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZER_BUILD_TYPE) -DSIDECAR_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target concurrency_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD_DIR) -L concurrency --output-on-failure -j $(JOBS)

# The service's code built with clang-19 and -Wthread-safety: a lock rule broken is a build error.
# Nothing here runs, so the tests and benchmarks are left out.
test-thread-safety: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(TSA_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSIDECAR_THREAD_SAFETY=ON \
	  -DSIDECAR_TESTS=OFF -DSIDECAR_BENCHES=OFF $(CMAKE_FLAGS)
	cmake --build $(TSA_BUILD_DIR) -j $(JOBS)

# The fan-out load runs once with the service on every core and once pinned to BENCH_PINNED_CORES;
# each run leaves its table and plot in build/bench.
BENCH_PINNED_CORES ?= 4
BENCH_PINNED_VIEWERS ?= 1000
bench: build
	@status=0; for b in $$(find $(BUILD_DIR)/bench -name '*_bench' -type f -perm -u+x | sort); do \
		echo "== $$b"; $$b || status=1; done; \
	echo "== fanout_bench pinned to $(BENCH_PINNED_CORES) cores"; \
	$(BUILD_DIR)/bench/fanout/fanout_bench --service-cores=$(BENCH_PINNED_CORES) \
		--viewers=$(BENCH_PINNED_VIEWERS) || status=1; exit $$status

# The service behind shaped links, watched by real Chromium viewers (network namespaces, a vde hub +
# wirefilter link, nftables loss and a TURN-only path); needs root, not part of `make test`. Prints
# a table per scenario and one JSON line, and leaves a plot in build/bench/net.
NET_BENCH_SECONDS ?= 35
.PHONY: bench-net
bench-net: build
	bench/net/bed.sh run netbed$$$$ bench/net/net_bench.py --sidecar "$(abspath $(BUILD_DIR))/sidecar" \
	  --out "$(abspath $(BUILD_DIR))/bench/net" --seconds $(NET_BENCH_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# The format and the static checks (.clang-tidy, clang-tidy-19 over src/) must be clean.
.PHONY: lint format-check tidy
lint: format-check tidy

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

tidy: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	run-clang-tidy-19 -p $(BUILD_DIR) -quiet -j $(JOBS) -extra-arg=-Wno-unknown-warning-option "$(abspath src)/"

clean:
	rm -rf $(BUILD_DIR)

# Every libFuzzer target for FUZZ_SECONDS each (clang-19 tree in build-fuzz); prints executions
# and any crash. FUZZ_PARALLEL=n runs n targets at a time.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# Sustained churn against the built service for SOAK_MINUTES (not part of `make test`): viewers
# joining, leaving and replaced every second, the encoder replaced every minute. Prints a table and
# one JSON line; fails on any failed check. `make soak-asan` runs it against the ASan build.
SOAK_MINUTES ?= 10
SOAK_VIEWERS ?= 200
SOAK_SIDECAR ?= $(BUILD_DIR)/sidecar
.PHONY: soak soak-asan
soak: build
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_VIEWERS=$(SOAK_VIEWERS) SOAK_SIDECAR="$(abspath $(SOAK_SIDECAR))" \
	  $(BUILD_DIR)/bench/soak/soak

soak-asan: build
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZER_BUILD_TYPE) -DSIDECAR_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target sidecar
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) --no-print-directory soak SOAK_SIDECAR=$(ASAN_BUILD_DIR)/sidecar
