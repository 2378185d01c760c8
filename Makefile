# Two entry points: `make run` and `make test`. Both install the Debian
# packages that are missing first, so a fresh machine needs nothing else:
# `make run` only what building and running the relay takes, `make test` the
# test tools as well.

# Building: the compiler, CMake, the libraries' development packages, and
# Python with unicode-data for the generated Mac text tables. Running: Debian's
# CA bundle, and the libuv event loop plugin that libwebsockets loads at run
# time.
RUN_PACKAGES := build-essential cmake pkg-config python3 unicode-data \
	libuv1-dev libcurl4-openssl-dev libssl-dev libwebsockets-dev libwebsockets-evlib-uv \
	libopus-dev libsodium-dev libcjson-dev libsimdjson-dev libqrcodegen-dev libstb-dev \
	libjpeg62-turbo-dev libpng-dev libgif-dev ca-certificates

# What `make deb` takes besides the package's own build dependencies
# (debian/control), which mk-build-deps installs; mmdebstrap makes the root
# that the arm64 package is cross-built in.
DEB_PACKAGES := dpkg-dev debhelper devscripts equivs fakeroot mmdebstrap

# The unit tests and benchmarks, the integration tests' fakes and tools, the
# sanitizer and fuzz builds (clang), the format check, the service checks
# (systemd, mandoc) and the packaging checks (tools/package_check.sh).
TEST_PACKAGES := libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev \
	python3-pytest python3-pytest-xdist python3-aiohttp python3-websockets python3-cryptography \
	python3-nacl python3-pil strace clang libclang-rt-14-dev clang-format imagemagick zbar-tools \
	openssl chromium systemd mandoc \
	$(DEB_PACKAGES) lintian

PACKAGES := $(RUN_PACKAGES) $(TEST_PACKAGES)

PYTHON      ?= /usr/bin/python3
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 60
ARGS        ?=
PREFIX      ?= /usr/local
DESTDIR     ?=

BUILD      := build
BUILD_ASAN := build-asan
BUILD_FUZZ := build-fuzz
BUILD_TSAN := build-tsan

# Every C and C++ file git tracks in the code, test, benchmark and fuzz folders.
FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h' | grep -E '^(src|tests|bench|fuzz)/')

.PHONY: all deps run-deps build program run demo test deb package-check format-check layer-check unit integration asan tsan fuzz interop \
	voice-fake-proof install uninstall clean

all: build

# Installs what $(1) lists and is not installed yet.
APT_INSTALL = @missing=""; for p in $(1); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "Installing:$$missing"; \
		SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

run-deps:
	$(call APT_INSTALL,$(RUN_PACKAGES))

deps: run-deps
	$(call APT_INSTALL,$(TEST_PACKAGES))
	@# The interoperation harness and the fake voice server run on Node.js;
	@# machines that ship their own node and npm keep them, others get Debian's.
	@if ! command -v npm >/dev/null 2>&1; then \
		SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq nodejs npm; \
	fi

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The test entries build with warnings as errors; `make run` keeps whatever
# the build folder was configured with (warnings only, on a fresh folder), so a
# newer compiler's new warning never stops the relay from starting.
unit integration test: WERROR := ON

build: deps $(BUILD)/Makefile
	$(if $(WERROR),cmake -S . -B $(BUILD) -DVL_WERROR=$(WERROR) -DVL_TESTS=ON >/dev/null)
	cmake --build $(BUILD) -j$(JOBS)

# The program and its library alone, with only the run packages: a fresh
# folder is configured without the tests, whose packages `make run` does not
# install; a folder the tests configured keeps them.
program: run-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || \
		cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS) --target vlrelay

run: program
	./$(BUILD)/vlrelay $(ARGS)

# The relay to try without an account or a Mac: the fake service, the fake
# voice server, a relay in a throw-away folder and a Mac simulator to type
# into (tests/integration/README.md lists its commands). ARGS go to the demo
# (--no-voice, --keep).
demo: build
	VLRELAY_BIN=$(abspath $(BUILD)/vlrelay) $(PYTHON) tests/integration/mac_demo.py $(ARGS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The integration tests run in two passes: first $(JOBS) pytest-xdist workers
# share out every test not marked `serial`, then the `serial` ones (upper
# bounds on times, which a loaded machine would break) run one at a time.
# $(1): what goes before the interpreter (the program, environment, setarch);
# $(2): a marker expression that narrows both passes, or nothing. A serial
# pass that the expression leaves empty (pytest's status 5) is no failure.
INTEGRATION = $(1) $(PYTHON) -m pytest -q -n $(JOBS) -m "not serial$(if $(2), and ($(2)))" \
		tests/integration && \
	{ $(1) $(PYTHON) -m pytest -q -m "serial$(if $(2), and ($(2)))" tests/integration || [ $$? -eq 5 ]; }

integration: build
	$(call INTEGRATION,VLRELAY_BIN=$(abspath $(BUILD)/vlrelay))

asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_WERROR=ON
	cmake --build $(BUILD_ASAN) -j$(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j$(JOBS)
	$(call INTEGRATION,ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		VLRELAY_BIN=$(abspath $(BUILD_ASAN)/vlrelay))

# The unit tests, and the integration tests marked `threads` (the ones where
# the relay crosses threads), under ThreadSanitizer. The first report stops
# the program with status 66; tests/tsan.supp lists the reports that come from
# Debian's uninstrumented libraries.
TSAN_OPTIONS_ALL := halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
	suppressions=$(abspath tests/tsan.supp)

# ThreadSanitizer's memory layout does not fit every address randomisation
# setting of newer kernels, so its programs run with randomisation off.
TSAN_RUN = TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" setarch $(shell uname -m) -R

tsan: deps
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TSAN=ON -DVL_WERROR=ON
	cmake --build $(BUILD_TSAN) -j$(JOBS)
	cd $(BUILD_TSAN) && $(TSAN_RUN) ctest --output-on-failure -j$(JOBS)
	$(call INTEGRATION,VLRELAY_BIN=$(abspath $(BUILD_TSAN)/vlrelay) $(TSAN_RUN),threads)

# Each fuzz target runs for a bounded time over its seed corpus, $(JOBS) of
# them at once (tools/run_fuzz.sh); a finding makes the target exit non-zero,
# prints the end of its log and fails the run.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_FUZZ=ON \
		-DVL_WERROR=ON
	cmake --build $(BUILD_FUZZ) -j$(JOBS)
	tools/run_fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

# End-to-end encryption interoperation against an independent implementation.
interop: build
	@if [ -x tests/dave-interop/run.sh ]; then tests/dave-interop/run.sh $(abspath $(BUILD)); fi

# The fake voice server the voice tests run against, proven first with a real
# voice client (@discordjs/voice): DAVE with its participants and audio both ways.
voice-fake-proof: deps
	tests/fakevoice/run.sh

# Every tracked C and C++ file must already be as clang-format 14 leaves it.
format-check: deps
	clang-format-14 --dry-run --Werror $(FORMAT_FILES)

# The includes between the folders of src/ follow the table in src/layers.txt;
# the checker's own self-test runs first, so a broken checker cannot pass.
layer-check: deps
	$(PYTHON) -m pytest -q -p no:cacheprovider tools/check_layers_test.py
	$(PYTHON) tools/check_layers.py

# The Debian package: vlrelay_<version>_<arch>.deb in $(BUILD_PKG), built from
# a copy of this tree with the package's build dependencies (mk-build-deps)
# and its unit tests; DEB_ARCH=arm64 cross-builds it (in a root of its own,
# see tools/package_check.sh), its unit tests run under qemu.
BUILD_PKG := $(BUILD)/pkg
DEB_ARCH  ?=

deb: run-deps
	$(call APT_INSTALL,$(DEB_PACKAGES))
	tools/package_check.sh deb $(abspath $(BUILD_PKG)) $(DEB_ARCH)

# The package built, checked by lintian, installed, reinstalled and purged in
# a fresh Debian 12 root, `make run`'s build in another, and the package
# cross-built for arm64 with its unit tests run under qemu
# (tools/package_check.sh).
package-check: deps
	tools/package_check.sh all $(abspath $(BUILD_PKG))

# The fake voice server is proven before the integration tests rely on it.
test: format-check layer-check unit voice-fake-proof integration asan tsan fuzz interop package-check

# Installs the program, its private library, the manual page, the systemd unit
# and the sysusers.d and tmpfiles.d entries under $(DESTDIR)$(PREFIX) (see
# CMakeLists.txt). On a live system (no DESTDIR, systemd running) the service
# user and its state folder are made and systemd rereads its units; enabling
# the service is left to the administrator.
# The prefix is part of the build folder's configuration (the unit names the
# program's path), so two installs into different prefixes at once take turns.
install: program
	flock $(BUILD)/.install.lock sh -c 'cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null && \
		DESTDIR=$(DESTDIR) cmake --install $(BUILD)'
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
		systemd-sysusers $(PREFIX)/lib/sysusers.d/vlrelay.conf && \
		systemd-tmpfiles --create $(PREFIX)/lib/tmpfiles.d/vlrelay.conf && systemctl daemon-reload; \
	fi

# Removes what install put there; the service's state folder
# (/var/lib/vlrelay: settings, token, log) and its user stay.
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/vlrelay $(DESTDIR)$(PREFIX)/share/man/man1/vlrelay.1 \
		$(DESTDIR)$(PREFIX)/lib/systemd/system/vlrelay.service \
		$(DESTDIR)$(PREFIX)/lib/sysusers.d/vlrelay.conf $(DESTDIR)$(PREFIX)/lib/tmpfiles.d/vlrelay.conf
	rm -rf $(DESTDIR)$(PREFIX)/lib/vlrelay
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
