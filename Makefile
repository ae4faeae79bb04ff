# Velkora Desktop: `make run` starts the application, `make demo` the application against the
# stand-in platform with demo data, `make test` runs every suite.
BUILD_DIR ?= build
# The sanitized build (clang, AddressSanitizer and UndefinedBehaviorSanitizer): the fuzz targets
# and the C++ suites. See the README's development notes.
SANITIZE_DIR ?= $(BUILD_DIR)/sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps web configure build run demo test fuzz sanitize-configure test-sanitized clean

all: build

deps:
	@tools/install-deps.sh

# The page is built first: the executable embeds web/dist. The test profile's build of the page
# (web/dist-test) is embedded by velkora_test_profile, the executable of the journeys that reach
# the stand-in platform.
web: deps
	@cd web && npm run build --silent >/dev/null
	@cd web && VELKORA_PROFILE=test npm run build --silent -- --outDir dist-test >/dev/null

configure: web
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the application and what it links: the test executables wait for `make test`.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velkora
	@if [ -n "$$DISPLAY" ]; then $(BUILD_DIR)/velkora; else xvfb-run -a $(BUILD_DIR)/velkora; fi

# The test profile's executable against the stand-in platform, seeded with tools/demo/seed.json:
# see tools/demo/demo.py. Closing the window stops everything it started.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velkora_test_profile velkora_demo_world
	@if [ -n "$$DISPLAY" ]; then tools/demo/demo.py --build-dir $(BUILD_DIR); \
	else xvfb-run -a tools/demo/demo.py --build-dir $(BUILD_DIR); fi

# Every suite of the build, then each fuzz target for a bounded number of executions.
test: build fuzz
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900
	@cd $(SANITIZE_DIR) && ctest -L fuzz --output-on-failure -j $(JOBS)

# The sanitized build embeds the page that `web` built, like the normal one.
sanitize-configure: web
	@CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DVELKORA_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null

fuzz: sanitize-configure
	@cmake --build $(SANITIZE_DIR) -j $(JOBS) --target fuzz_targets

# The C++ suites under the sanitizers (CI runs this after `make test`).
test-sanitized: sanitize-configure
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ctest -LE fuzz --output-on-failure -j $(JOBS) --timeout 1800

clean:
	@rm -rf $(BUILD_DIR)
