# Thin wrapper over CMake. `make run` builds the server alone and starts it in
# the current directory on port 9191; `make build` builds everything, tests
# included; `make test` builds everything and runs every test; `make bench`
# runs bench/run_bench.sh (BENCH_SECONDS, BENCH_QUERIES, BENCH_ROWS and
# BENCH_BIG_ROWS set its lengths and sizes; BENCH_QUICK=1 is a short run).
# `make thread-safety` checks the lock annotations with clang. `make soak`
# runs bench/kyrel_soak against a fresh server for SOAK_SECONDS (default 600;
# SOAK_ARGS passes more options) and fails on a wrong answer or a lost row.
BUILD    ?= build
SANBUILD ?= build-sanitize
FUZZBUILD ?= build-fuzz
TSABUILD ?= build-tsa
FUZZ_SECONDS ?= 20
SOAK_SECONDS ?= 600
SOAK_INTERVAL ?= 60
SOAK_ARGS ?=
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
PORT     ?= 9191
HERE     := $(CURDIR)

.PHONY: all build run test test-sanitize thread-safety fuzz bench soak clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kyreldb_server
	$(HERE)/$(BUILD)/bin/kyreldb_server --port $(PORT)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error

$(SANBUILD)/CMakeCache.txt:
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DKYREL_SANITIZE=ON

test-sanitize: $(SANBUILD)/CMakeCache.txt
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --no-tests=error

# Builds with clang and -Wthread-safety -Werror the targets whose lock
# annotations are checked (cmake/kyrel_thread_safety.cmake): the router, and
# its unit tests, which link it (not the two that need the server built), and
# the server. An access to a guarded member without its lock fails the build.
$(TSABUILD)/CMakeCache.txt:
	cmake -S . -B $(TSABUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKYREL_THREAD_SAFETY=ON

thread-safety: $(TSABUILD)/CMakeCache.txt
	cmake --build $(TSABUILD) -j $(JOBS) --target kyreldb_router_macos kyreldb_server \
	  $(filter-out router_live_backend_test router_server_parity_test, \
	    $(patsubst $(HERE)/tests/router/%.cpp,router_%,$(wildcard $(HERE)/tests/router/*_test.cpp)))

# Builds the libFuzzer targets (clang, ASan, UBSan) in $(FUZZBUILD) and runs
# each for FUZZ_SECONDS; see tests/fuzz/run_fuzz.sh.
fuzz:
	$(HERE)/tests/fuzz/run_fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS)

bench: build
	$(HERE)/bench/run_bench.sh $(HERE)/$(BUILD)

# At low priority, one row of figures every SOAK_INTERVAL seconds.
soak: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kyreldb_server kyrel_soak
	nice -n 10 $(HERE)/$(BUILD)/bin/kyrel_soak --server $(HERE)/$(BUILD)/bin/kyreldb_server \
	  --seconds $(SOAK_SECONDS) --interval $(SOAK_INTERVAL) $(SOAK_ARGS)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD) $(TSABUILD)
