# Tessary: `make run` starts the program, `make demo` starts it beside a test vault server,
# `make test` runs every test, `make bench` the benchmarks.
# Each of them first installs what is missing (scripts/bootstrap).

# Native build: one build folder, every core, warnings as errors when CI is set.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= $(if $(filter true 1 yes,$(CI)),ON,OFF)

.PHONY: all bootstrap run demo program test test-page native native-e2e test-native test-native-sanitize test-e2e bench

all: test

bootstrap:
	@./scripts/bootstrap

# Without a display (no DISPLAY, no WAYLAND_DISPLAY) the program runs on a virtual one with a
# session bus of its own, until Ctrl-C; their own messages go to $(RUN_LOG).
RUN_LOG = $(BUILD_DIR)/run-session.log
run: bootstrap
	@$(MAKE) --no-print-directory program
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display found; running Tessary on a virtual display (xvfb-run) until Ctrl-C; the display's and session bus's messages go to $(RUN_LOG)."; \
	fi
	@exec ./scripts/run-program $(BUILD_DIR)/shell/src/tessary $(RUN_LOG)

# The program beside the test vault server of test/server on 127.0.0.1, with one account and a
# few items, on a profile of its own under $(BUILD_DIR)/demo; Ctrl-C stops both.
demo: bootstrap
	@$(MAKE) --no-print-directory program
	@exec node scripts/demo.js

# Every suite always runs; the target fails when any does.
test: bootstrap
	@status=0; \
	$(MAKE) --no-print-directory test-page || status=1; \
	$(MAKE) --no-print-directory test-native || status=1; \
	$(MAKE) --no-print-directory test-e2e || status=1; \
	exit $$status

# Page-side unit and end-to-end tests (Node's own runner).
test-page:
	node --test test/*.test.js

# The native code and its tests (CMake, Ninja, GoogleTest through CTest); `program` builds the
# program alone, as `make run` and `make demo` need it.
NATIVE_CONFIGURE = cmake -S . -B $(BUILD_DIR) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-G Ninja) -DTESSARY_WARNINGS_AS_ERRORS=$(WERROR) -DTESSARY_AUTOMATION=OFF
native:
	$(NATIVE_CONFIGURE)
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

program:
	$(NATIVE_CONFIGURE)
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target tessary

# The test build of the program, in a folder of its own: WebDriver automation compiled in.
# The build above, the one `make run` starts, never accepts automation.
E2E_BUILD_DIR ?= build-e2e
# Both test builds trust the local update service's authority and key (e2e/update-pki.sh);
# the second reports a higher build number and is the update the first installs.
E2E_PKI = $(E2E_BUILD_DIR)/update-pki
E2E_TRUST = -DTESSARY_UPDATER_PUBKEY=$$(base64 -w0 $(E2E_PKI)/key.pub) -DTESSARY_UPDATER_EXTRA_CA=$$(base64 -w0 $(E2E_PKI)/ca.pem)
native-e2e:
	./e2e/update-pki.sh $(E2E_PKI)
	cmake -S . -B $(E2E_BUILD_DIR) $(if $(wildcard $(E2E_BUILD_DIR)/CMakeCache.txt),,-G Ninja) -DTESSARY_WARNINGS_AS_ERRORS=$(WERROR) -DTESSARY_AUTOMATION=ON $(E2E_TRUST)
	cmake --build $(E2E_BUILD_DIR) --parallel $(JOBS) --target tessary x11_close
	cmake -S . -B $(E2E_BUILD_DIR)-next $(if $(wildcard $(E2E_BUILD_DIR)-next/CMakeCache.txt),,-G Ninja) -DTESSARY_WARNINGS_AS_ERRORS=$(WERROR) -DTESSARY_AUTOMATION=ON $(E2E_TRUST) -DTESSARY_VERSION_TEXT=1.0.0-build.34
	cmake --build $(E2E_BUILD_DIR)-next --parallel $(JOBS) --target tessary

test-native: native
	@status=0; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel $(JOBS) || status=1; \
	$(MAKE) --no-print-directory test-native-sanitize || status=1; \
	exit $$status

# The native tests once more, built with sanitizers in folders of their own: AddressSanitizer
# with UndefinedBehaviorSanitizer for every suite (use after free, overflows, undefined
# behaviour; leaks are not looked for, GTK and the web view keep what they allocate for good),
# and ThreadSanitizer for the suites that run without a display (GLib's own locking, which the
# display suites go through, is invisible to it). Small optimisation and line tables only, so
# the builds stay quick and the reports still name the lines.
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DTESSARY_WARNINGS_AS_ERRORS=$(WERROR) -DTESSARY_AUTOMATION=OFF
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
TSAN_SUITES = config_tests shell_tests hello_tests updates_tests updates_shell_tests
test-native-sanitize:
	cmake -S . -B $(ASAN_BUILD_DIR) $(if $(wildcard $(ASAN_BUILD_DIR)/CMakeCache.txt),,-G Ninja) $(SANITIZE_FLAGS) -DTESSARY_SANITIZE=address
	cmake --build $(ASAN_BUILD_DIR) --parallel $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure --parallel $(JOBS)
	cmake -S . -B $(TSAN_BUILD_DIR) $(if $(wildcard $(TSAN_BUILD_DIR)/CMakeCache.txt),,-G Ninja) $(SANITIZE_FLAGS) -DTESSARY_SANITIZE=thread
	cmake --build $(TSAN_BUILD_DIR) --parallel $(JOBS) --target $(TSAN_SUITES)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure --parallel $(JOBS) -L headless

# Browser tests (playwright-core on Debian's Chromium) and real-program tests, one file at a
# time: each starts its own servers, browsers or virtual displays.
test-e2e: native-e2e
	node --test --test-concurrency=1 e2e/*.test.js

# The desktop benchmark compares with Debian's KeePassXC, installed for the benchmarks only.
bench: bootstrap
	@$(MAKE) --no-print-directory native
	@command -v keepassxc >/dev/null 2>&1 || { \
	  sudo_cmd=$$([ "$$(id -u)" -ne 0 ] && echo sudo); \
	  DEBIAN_FRONTEND=noninteractive $$sudo_cmd apt-get install -y -qq --no-install-recommends keepassxc; }
	node bench/run.js
