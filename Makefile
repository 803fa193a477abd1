# The two commands:  make test   and   make run
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_RUN ?= build/release
BUILD_TSAN ?= build/tsan
BUILD_FUZZ ?= build/fuzz
FUZZ_SECONDS ?= 60
# Rounds of make stress.
N ?= 10
# make scale: simulated controllers, tags of each, seconds measured.
CONTROLLERS ?= 10
TAGS ?= 1000
SECONDS ?= 60

.PHONY: all setup bench-setup test run bench scale tsan fuzz stress build-test build-run clean

all: build-run

setup:
	@tools/setup

build-test: setup
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON \
	      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1"
	cmake --build $(BUILD_TEST) -j $(JOBS)

# Sanitizer build, every test in its own process, in parallel.
# intercept_tls_get_addr=0: g++ 12's sanitizer runtime misreads some blocks of
# dynamic TLS (of loaded modules) as an old glibc's, and the leak check at the
# end of the process then dies ("Tracer caught signal 11"), a fault of the
# runtime, not of the tests.
test: build-test
	cd $(BUILD_TEST) && \
	  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build-run: setup
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF
	cmake --build $(BUILD_RUN) -j $(JOBS)

# Optimised build, then the system at work on simulated drives (tools/run-demo).
run: build-run
	tools/run-demo $(BUILD_RUN)

# The trend server at scale on simulated tag-based controllers, with one
# line per scale goal (tools/run-scale).
scale: build-run
	tools/run-scale $(BUILD_RUN) $(CONTROLLERS) $(TAGS) $(SECONDS)

# The benchmarks' peers first (RRDtool), so that the build finds them.
bench: bench-setup build-run
	tools/run-benchmarks $(BUILD_RUN)

bench-setup:
	@tools/setup bench

# Every test program that starts a thread, under ThreadSanitizer, each test
# in its own process, JOBS at a time; the fuzz targets are built too
# (tools/run-tsan).
tsan: setup
	tools/run-tsan $(BUILD_TSAN) $(JOBS)

# Every parser's fuzz target under libFuzzer (clang), FUZZ_SECONDS each
# (tools/run-fuzz).
fuzz:
	@tools/setup fuzz
	tools/run-fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

# The tests of simulated devices, the communication server's stand-in,
# threads and the replaced clock, many copies at once under stress-ng's load
# on every core, N rounds, at a short and a long uptime (tools/run-stress).
# Not part of CI.
stress: build-test
	@tools/setup stress
	tools/run-stress $(BUILD_TEST) $(N)

clean:
	rm -rf build
