# The two entry points: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?= -DTESVO_WERROR=ON

.PHONY: run test build deps clean

deps:
	@bash scripts/bootstrap.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(BUILD)

# Only the two programs it starts; `make build` and `make test` build every test and benchmark.
run: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(BUILD) tesvo-mcp tesvo-devdb
	@bash scripts/run.sh

test: deps
	@bash scripts/test.sh

clean:
	rm -rf build build-*
