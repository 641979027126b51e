# Set-up and build. `make serve` and `make test` work on a fresh Debian 12
# machine: each installs what it needs first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
VERSION ?= $(shell cat VERSION)
CMAKE_COMMON = -G Ninja -DDOVRANE_VERSION=$(VERSION)
# The test build: both sanitizers; the code at -O0, which halves its compile
# time, but for the modules whose loops the tests run hard (DOVRANE_HOT_OPT).
TEST_CMAKE = $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" \
  -DDOVRANE_HOT_OPT=-O1 -DDOVRANE_SANITIZE=ON -DDOVRANE_UNITY=ON

.PHONY: build serve test test-shared faults fuzz fuzz-build bench deps deps-test clean check-threads image-check k8s-check

# clang's thread-safety analysis over the whole program (also part of `make test`).
check-threads:
	@scripts/check-threads.sh build/test

deps:
	@scripts/bootstrap.sh --serve

deps-test:
	@scripts/bootstrap.sh
	@scripts/test-peers.sh

build: deps
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

serve: build
	build/release/dovrane serve

test: deps-test
	@cmake -S . -B build/test $(TEST_CMAKE) >/dev/null
	@cmake --build build/test -j $(JOBS)
	@scripts/check-layers.sh
	@scripts/run-tests.sh build/test build/fuzz $(TEST_FUZZ_SECONDS) $(JOBS)

# The checks against the test data from outside the project (real APKs,
# minisign files, SLH-DSA vectors made elsewhere; ../shared/testdata, or
# DOVRANE_TESTDATA): `make test` runs them when the data is there and skips
# them quietly when not; this target runs them alone and fails without it.
SHARED_TESTDATA ?= $(or $(DOVRANE_TESTDATA),$(CURDIR)/../shared/testdata)
test-shared:
	@[ -d "$(SHARED_TESTDATA)/apk" ] || { echo "no shared test data in $(SHARED_TESTDATA)" >&2; exit 1; }
	@cmake --build build/test -j $(JOBS) --target test_apk test_signing
	cd build/test/tests && export DOVRANE_TESTDATA="$(SHARED_TESTDATA)" && \
	  ./test_apk --gtest_filter='*Shared*:InspectOutput.*' && ./test_signing --gtest_filter='*Shared*'

# The fault suite with its full kill loop (200 rounds of kill -9 during
# publications and promotions; FAULT_ROUNDS and FAULT_SEED change it): a few
# minutes, so `make test` runs it with a short loop only.
faults: deps-test
	@cmake -S . -B build/test $(TEST_CMAKE) >/dev/null
	@cmake --build build/test -j $(JOBS) --target dovrane test_faults
	cd build/test/tests && DOVRANE_FAULT_ROUNDS=$${FAULT_ROUNDS:-200} DOVRANE_FAULT_SEED=$${FAULT_SEED:-} \
	  ASAN_OPTIONS=detect_leaks=1 ./test_faults

# libFuzzer targets, built with clang; each runs FUZZ_SECONDS from its seed
# corpus (`make fuzz FUZZ_SECONDS=300` for a longer run; FUZZ_MERGE=1 adds
# what a run newly reaches to the corpora). `make test` runs each briefly.
FUZZ_SECONDS ?= 10
TEST_FUZZ_SECONDS ?= 5
fuzz: fuzz-build
	@FUZZ_PARALLEL=$(JOBS) scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

fuzz-build:
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DDOVRANE_FUZZ=ON -DDOVRANE_UNITY=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

bench: build
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build

# The container image built and run (podman or docker); not part of `test`.
image-check:
	@scripts/image-check.sh

# The Kubernetes manifests validated offline against the API's schemas.
k8s-check:
	@scripts/k8s-check.sh
