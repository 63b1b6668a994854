# The two promised commands: `make demo` runs the main job, `make test` the
# whole suite. Both install what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: build test python-test test-asan test-tsan fuzz build-windows test-windows demo bench dist dist-windows test-install clean

build:
	tools/deps.sh test
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300

# The Python package's tests alone (also part of `make test`).
python-test: build
	python/run_tests.sh $(BUILD)

# The core suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	tools/deps.sh test
	cmake -S . -B build-asan -DKUVO_SANITIZE=address,undefined -DKUVO_GATEWAYS=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure --timeout 600

# The core suite under ThreadSanitizer.
test-tsan:
	tools/deps.sh test
	cmake -S . -B build-tsan -DKUVO_SANITIZE=thread -DKUVO_GATEWAYS=OFF
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure --timeout 600

# Every fuzz target for FUZZ_SECONDS each, under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang's libFuzzer).
FUZZ_SECONDS ?= 60
fuzz:
	tools/deps.sh test fuzz
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKUVO_FUZZ=ON \
	  -DKUVO_SANITIZE=address,undefined -DKUVO_GATEWAYS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Windows: Kuvo.dll, kuvo.exe, the core tests and the MATLAB plug-in check,
# cross-built with MinGW-w64 in build-windows/.
build-windows:
	tools/deps.sh windows
	cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DKUVO_HOST_KUVO=$(CURDIR)/$(BUILD)/tools/kuvo/kuvo $(CMAKE_ARGS)
	cmake --build build-windows -j $(JOBS)

# The Windows build's tests under Wine (a prefix in build-windows/, made on
# first use; no display needed), and kuvo.exe against the native kuvo.
test-windows: build build-windows
	build-windows/wine-run.sh
	ctest --test-dir build-windows --output-on-failure --timeout 300; \
	  status=$$?; WINEPREFIX=$(CURDIR)/build-windows/wine-prefix wineserver -k; exit $$status

demo: build
	tools/deps.sh demo
	demo/run.sh $(BUILD)

# The benchmark; kuvo.exe in build-bench/windows/ for figure 9's Wine rows.
bench:
	tools/deps.sh bench windows
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKUVO_BENCH=ON -DKUVO_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	cmake -S . -B build-bench/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DKUVO_TESTS=OFF -DKUVO_GATEWAYS=OFF
	cmake --build build-bench/windows -j $(JOBS) --target kuvo_cli
	bench/run.sh build-bench

# dist/kuvo-VERSION.tar.gz: the GNU Octave package, for
# pkg install -local dist/kuvo-VERSION.tar.gz
dist:
	packaging/octave/dist.sh dist

# dist/kuvo-VERSION-windows-x64.zip: Kuvo.dll, kuvo.exe, the import library,
# kuvo.h and the MATLAB build script with the plug-ins' sources.
dist-windows: build-windows
	packaging/windows/dist.sh build-windows dist

# The packages as users install them: the Octave package into a scratch
# prefix with CMake hidden, and the consumer example against a
# `cmake --install` prefix (shared and static).
test-install: build
	tools/deps.sh package
	tests/install/octave_package.sh
	tests/install/cmake_package.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz build-windows dist
