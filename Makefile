# The two entry points a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench clean format

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The sidecar, the demo controller and a sample clip in the foreground; Ctrl+C stops them all.
run: build
	exec env SIDECAR_BIN="$(abspath $(BUILD_DIR))/sidecar" scripts/run-demo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@status=0; for b in $$(find $(BUILD_DIR)/bench -name '*_bench' -type f -perm -u+x | sort); do \
		echo "== $$b"; $$b || status=1; done; exit $$status

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)

# Every libFuzzer target for FUZZ_SECONDS each (clang-19 tree in build-fuzz); prints executions
# and any crash. FUZZ_PARALLEL=n runs n targets at a time.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz
