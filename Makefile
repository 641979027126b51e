# Set-up and build. `make serve` and `make test` work on a fresh Debian 12
# machine: each installs what it needs first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
VERSION ?= $(shell cat VERSION)
CMAKE_COMMON = -G Ninja -DDOVRANE_VERSION=$(VERSION)

.PHONY: build serve test fuzz bench deps deps-test clean check-threads image-check k8s-check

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
	@cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DDOVRANE_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@scripts/check-layers.sh
	@scripts/check-threads.sh build/test
	@$(MAKE) --no-print-directory fuzz
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer targets, built with clang and run briefly on their seed corpora.
fuzz:
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DDOVRANE_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/run-fuzzers.sh build/fuzz $${FUZZ_SECONDS:-10}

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
