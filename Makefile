# The front door: every target installs what is missing first.
# One job per core unless told otherwise (`make test JOBS=2`).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The suites mostly wait (on a settle, a shutdown's pause, a time-out) and use little of a core,
# so ctest runs several per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
ARGS ?=
CTEST_ARGS ?=

.PHONY: all deps build run test lint package sanitize tsan fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

# build and run need the command alone; test builds everything, tests and benchmarks included.
build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target vcamd

run: build
	./build/vcamd $(ARGS)

test: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(TEST_JOBS) $(CTEST_ARGS)

# clang-format over every source, then clang-tidy (.clang-tidy) over the default build's
# translation units, $(JOBS) at a time: src/ with every check, tests/ and bench/ without
# performance-* (a test's speed is not its point). fuzz/ is not in the default build: format only.
TIDY = run-clang-tidy -quiet -j $(JOBS) -p build -header-filter='^$(CURDIR)/src/'
# run-clang-tidy echoes each command and clang its warning counts; only the findings are kept.
TIDY_OUT = 2>&1 | { grep -v -e '^clang-tidy' -e ' generated\.$$' || true; }
lint: deps
	@cmake --preset default >/dev/null
	@find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z | \
	  xargs -0 clang-format --dry-run -Werror
	@bash -o pipefail -c "$(TIDY) '^$(CURDIR)/src/' $(TIDY_OUT)"
	@bash -o pipefail -c "$(TIDY) -checks='-performance-*' '^$(CURDIR)/(tests|bench)/' $(TIDY_OUT)"

# The Debian package (the command, its manual page, the systemd unit), checked with lintian and
# systemd-analyze, in build/package/.
package: build
	@./tests/install/package.sh build build/package

sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(TEST_JOBS) $(CTEST_ARGS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(TEST_JOBS) $(CTEST_ARGS)

# Each libFuzzer target runs for FUZZ_SECONDS on a scratch copy of its seed corpus, $(JOBS) at a
# time: a fuzzer is one process on one core, so with a core each they find as much as one by one.
FUZZ_SECONDS ?= 60
FUZZERS = xml endpoint http discovery rtsp
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@$(MAKE) --no-print-directory -j $(JOBS) $(addprefix fuzz-run-,$(FUZZERS))

# One fuzzer's run; its report is printed whole when it ends, so that reports do not interleave.
fuzz-run-%:
	@dir=$$(mktemp -d); cp fuzz/corpus/$*/* $$dir/; \
	./build-fuzz/fuzz/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -print_final_stats=1 $$dir > $$dir.log 2>&1; rc=$$?; \
	{ echo "fuzz_$*: $(FUZZ_SECONDS) s"; tail -n 12 $$dir.log; }; \
	rm -rf $$dir $$dir.log; exit $$rc

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
