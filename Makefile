# Velkora Desktop: `make run` starts the application, `make test` runs every suite.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps web configure build run test clean

all: build

deps:
	@tools/install-deps.sh

# The page is built first: the executable embeds web/dist.
web: deps
	@cd web && npm run build --silent >/dev/null

configure: web
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY" ]; then $(BUILD_DIR)/velkora; else xvfb-run -a $(BUILD_DIR)/velkora; fi

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	@rm -rf $(BUILD_DIR)
