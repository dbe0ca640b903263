# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD     ?= build
ASAN_BUILD = build-asan
TSAN_BUILD = build-tsan
FUZZ_BUILD = build-fuzz
JOBS      ?= $(shell nproc)
CMAKE_GEN  = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build run demo test test-plain test-asan test-tsan fuzz clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN)
	cmake --build $(BUILD) -j $(JOBS)

# The program; against the local test bed, with bob answering, when no server is configured.
run: build
	bash scripts/run-client $(BUILD)

# The engine's own small demonstration.
demo: build
	./$(BUILD)/razirur/demo/velk_demo

test: deps
	bash scripts/run-tests

# The fuzz targets alone, as libFuzzer programs; the engine is instrumented for coverage too.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DVELK_FUZZ=ON -DVELK_SANITIZE=address,undefined \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velk_fuzz_targets

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
