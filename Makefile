# The front door: every target installs what is missing first.
JOBS ?= 2
ARGS ?=
CTEST_ARGS ?=

.PHONY: all deps build run test sanitize tsan fuzz bench clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	./build/vcamd $(ARGS)

test: build
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS) $(CTEST_ARGS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
