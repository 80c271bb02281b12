# SPDX-License-Identifier: MIT
# Drives CMake. `make test` builds and runs every test; `make demo` starts
# the live board on the bundled demo system.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages building needs: `make build`, `make demo`, `make install`
# and `make package` install these and nothing else.
BUILD_PACKAGES := g++ cmake make pkg-config libgtest-dev libvterm-dev libncurses-dev libsqlite3-dev libboost-dev \
	nlohmann-json3-dev zlib1g-dev libtelnet-dev python3 nodejs
# Debian packages only the tests need (servers among them): `make test`
# installs them with every service of theirs neither started nor enabled.
TEST_PACKAGES := tmux telnet man-db groff-base mandoc socat tintin++ xinetd systemd logrotate sqlite3 \
	openssh-server openssh-client sshfs fuse3 iproute2 chromium file nginx strace libfaketime

# The sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer) and
# the fuzzing build, each in a directory of its own.
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# libFuzzer comes with clang; only `make fuzz` needs these.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_TARGETS := fuzz_read_key fuzz_refresh_cycle fuzz_arguments fuzz_prompts
# The tests and every executable they start run with these: leaks are
# errors at every exit, and so is any finding of either sanitizer.
SANITIZE_OPTIONS := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all build test demo deps test-deps clean test-sanitize fuzz fuzz-deps install uninstall package

all: build

# npm comes with nodejs on some machines, as a package of its own on others;
# the build installs the door host's terminal page (xterm.js) with it.
deps:
	@bash tools/install-deps.sh $(BUILD_PACKAGES)
	@command -v npm >/dev/null 2>&1 || bash tools/install-deps.sh npm

test-deps: deps
	@bash tools/install-deps.sh --start-nothing $(TEST_PACKAGES)

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: deps test-deps build browser-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The browser test's driver: puppeteer-core from npm, at the versions
# tests/browser/package-lock.json names (checked against its hashes, no
# install scripts run, no browser downloaded: the test drives Debian's
# chromium). npm comes with nodejs on some machines, as a package of its own
# on others.
BROWSER_DIR := tests/browser
.PHONY: browser-deps
browser-deps: $(BROWSER_DIR)/node_modules/.package-lock.json
$(BROWSER_DIR)/node_modules/.package-lock.json: $(BROWSER_DIR)/package-lock.json | test-deps
	@command -v npm >/dev/null 2>&1 || bash tools/install-deps.sh npm
	cd $(BROWSER_DIR) && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund

# DEMO_TELNET: where the demo's telnet front end listens (off: nowhere).
DEMO_TELNET ?= 127.0.0.1:2323
demo: build
	@DEMO_TELNET="$(DEMO_TELNET)" bash tools/demo.sh $(BUILD)

# The whole suite again, built with the sanitizers; the executables the
# tests start are this build's own.
test-sanitize: deps test-deps browser-deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUENDRIX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_OPTIONS) ctest --output-on-failure -j $(JOBS)

fuzz-deps:
	@bash tools/install-deps.sh $(FUZZ_PACKAGES)

# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for FUZZ_SECONDS on a copy of its corpus (tests/fuzz/corpus/<target>).
# A crash leaves its input in $(FUZZ_BUILD)/findings/<target>/ and fails.
fuzz: deps fuzz-deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUENDRIX_SANITIZE=ON -DQUENDRIX_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for target in $(FUZZ_TARGETS); do \
		rm -rf $(FUZZ_BUILD)/corpus/$$target; mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/findings/$$target; \
		cp tests/fuzz/corpus/$$target/* $(FUZZ_BUILD)/corpus/$$target/; \
		echo "fuzzing $$target for $(FUZZ_SECONDS) s"; \
		$(FUZZ_BUILD)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-artifact_prefix=$(FUZZ_BUILD)/findings/$$target/ -print_final_stats=1 \
			$(FUZZ_BUILD)/corpus/$$target </dev/null 2>$(FUZZ_BUILD)/findings/$$target.log \
			|| { tail -n 60 $(FUZZ_BUILD)/findings/$$target.log; exit 1; }; \
		grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' $(FUZZ_BUILD)/findings/$$target.log || true; \
	done

# The benchmark of the real executables, on a Release build of its own,
# beside the reference viewer on ncurses: prints every figure with its ratio
# to the reference and its goal and writes them, the machine and the date to
# bench/RESULTS.md. A missed goal is marked there and stops nothing.
# BENCH_FLAGS=--quick shortens the runs, for a try only.
BENCH_PACKAGES := strace
BENCH_BUILD ?= build-bench
BENCH_FLAGS ?=
.PHONY: bench
bench: deps
	@bash tools/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target actview quendrix-bench quendrix-reference-viewer
	$(BENCH_BUILD)/tools/quendrix-bench --bin $(BENCH_BUILD)/bin \
		--reference $(BENCH_BUILD)/tools/quendrix-reference-viewer --results bench/RESULTS.md \
		--command "make bench$(if $(CMAKE_FLAGS), CMAKE_FLAGS='$(CMAKE_FLAGS)')$(if $(BENCH_FLAGS), BENCH_FLAGS=$(BENCH_FLAGS))" \
		$(BENCH_FLAGS)
	@$(MAKE) --no-print-directory bench-web
	@$(MAKE) --no-print-directory bench-quote

# The figures the README quotes, copied from bench/RESULTS.md (where the
# last `make bench` wrote them) by the one command that does it.
.PHONY: bench-quote
bench-quote:
	bash tools/quote-figures.sh bench/RESULTS.md README.md

# The web server's part: quendrix-web on 999 nodes beside nginx serving the
# same JSON as a static file and a plain Node.js server of the same routes
# (bench/web_peer/server.mjs), with wrk (Debian's) for /api/nodes and up to
# 4,096 event streams; its figures go into a section of bench/RESULTS.md of
# their own.
WEB_BENCH_PACKAGES := wrk nginx nodejs
.PHONY: bench-web
bench-web: deps
	@bash tools/install-deps.sh $(WEB_BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quendrix-web quendrix-web-bench quendrix-history-bench
	$(BENCH_BUILD)/tools/quendrix-web-bench --bin $(BENCH_BUILD)/bin --peer bench/web_peer/server.mjs \
		--results bench/RESULTS.md \
		--command "make bench$(if $(CMAKE_FLAGS), CMAKE_FLAGS='$(CMAKE_FLAGS)')$(if $(BENCH_FLAGS), BENCH_FLAGS=$(BENCH_FLAGS))" \
		$(BENCH_FLAGS)
	$(BENCH_BUILD)/tools/quendrix-history-bench --bin $(BENCH_BUILD)/bin --results bench/RESULTS.md \
		--command "make bench$(if $(CMAKE_FLAGS), CMAKE_FLAGS='$(CMAKE_FLAGS)')$(if $(BENCH_FLAGS), BENCH_FLAGS=$(BENCH_FLAGS))" \
		$(BENCH_FLAGS)

# Installs the programs, the manual pages, the README and the door recipe
# (PREFIX/share/doc/quendrix/) and the web page's systemd unit, as they were
# built: nothing is stripped (actview checks its own program file).
PREFIX ?= /usr/local
DESTDIR ?=
install: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target quendrix_installable
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes every file `make install` put under the same DESTDIR and PREFIX
# (a /usr/local install would otherwise shadow the Debian package).
.PHONY: uninstall
uninstall: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target quendrix_installable
	DESTDIR="$(DESTDIR)" bash tools/uninstall.sh $(BUILD) "$(PREFIX)"

# The Debian package, from a Release build of its own (only what is
# installed is built); lintian checks it and fails on an error or a
# warning (the one it keeps is explained in packaging/lintian-overrides).
PACKAGE_BUILD ?= build-package
PACKAGE_PACKAGES := dpkg-dev fakeroot lintian
package: deps
	@bash tools/install-deps.sh $(PACKAGE_PACKAGES)
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUENDRIX_PACKAGE=ON $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target quendrix_installable
	rm -rf $(PACKAGE_BUILD)/package
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@for deb in $(PACKAGE_BUILD)/package/*.deb; do \
		echo "built $$deb"; \
		if command -v lintian >/dev/null 2>&1; then lintian --fail-on error,warning "$$deb" || exit 1; fi; \
	done

clean:
	rm -rf $(BUILD)

# Remakes docs/board.png, the README's picture of the board, from a real
# terminal capture of the demo system.
SCREENSHOT_PACKAGES := tmux python3-pil fonts-dejavu-core
.PHONY: screenshot
screenshot: build
	@bash tools/install-deps.sh $(SCREENSHOT_PACKAGES)
	@bash tools/screenshot/make-screenshot.sh $(BUILD)

# Remakes docs/web.png and docs/web-history.png, the README's pictures of the
# live web page (the second with a made-up day of calls under the board),
# from the real page of quendrix-web in Debian's chromium.
.PHONY: web-screenshot
web-screenshot: build browser-deps
	@bash tools/screenshot/make-web-screenshot.sh $(BUILD)
	@bash tools/screenshot/make-web-screenshot.sh $(BUILD) --history
