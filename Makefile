# The two commands a new user needs:
#   make run   installs what is missing, builds the release binary and starts the server
#   make test  installs what is missing, builds the sanitizer configuration and runs every test
#
# Other targets: make build (release binary only), make bench (benchmark programs),
# make deps (install dependencies only).

JOBS ?= $(shell nproc)
# The tests spend much of their time waiting (on disk syncs, servers they
# started, a browser), so one more test than there are cores keeps the cores
# busy: on 2 cores 3 at a time take a fifth less time than 2 do.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_GEN := -G Ninja

.PHONY: run test deps build bench bench-engine clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DVESKO_BUILD_TESTS=OFF -DVESKO_BUILD_BENCH=OFF -DVESKO_ONLY= -DVESKO_UNITY_BUILD=ON >/dev/null
	@cmake --build $(RELEASE_DIR) --target vesko -j $(JOBS)

# Serves on the defaults: SQLite and the indexes in the default data
# directory, http://127.0.0.1:4433/ (Ctrl-C stops it).
run: build
	./$(RELEASE_DIR)/vesko listen

# The benchmark programs are not tests: `make bench` builds them optimised.
test: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESKO_SANITIZE=ON \
	  -DVESKO_BUILD_TESTS=ON -DVESKO_BUILD_BENCH=OFF -DVESKO_ONLY= -DVESKO_UNITY_BUILD=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(TEST_JOBS)

bench: deps
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DVESKO_BUILD_TESTS=OFF -DVESKO_BUILD_BENCH=ON -DVESKO_ONLY= -DVESKO_UNITY_BUILD=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@echo "benchmark programs are in $(RELEASE_DIR)/bench/"

# Indexes Debian's HTML documentation with our engine and with established
# search libraries and prints one comparison table (program options in
# BENCH_ARGS, e.g. make bench-engine BENCH_ARGS=--runs=9).
bench-engine:
	@JOBS=$(JOBS) scripts/bench-engine $(BENCH_ARGS)

clean:
	rm -rf build
