# Plain entry points. The build tree is build/ (RelWithDebInfo); see README.md.
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: build test demo clean packages tools-present gtest-present

# What a fresh Debian machine lacks is installed first (tools/install-packages; nothing happens
# when every package is there). NO_INSTALL=1 skips it.
packages:
ifndef NO_INSTALL
	@tools/install-packages
endif

build: tools-present
	$(CMAKE_CONFIGURE)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Says what is still missing and stops.
tools-present: packages
	@command -v cmake >/dev/null 2>&1 || { echo "make: cmake is not installed (Debian: apt-get install cmake)" >&2; exit 1; }
	@command -v g++ >/dev/null 2>&1 || { echo "make: g++ is not installed (Debian: apt-get install g++)" >&2; exit 1; }

gtest-present: tools-present
	@printf '#include <gtest/gtest.h>\n#include <gmock/gmock.h>\nint main() {}\n' | \
	  g++ -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1 || \
	  { echo "make: GoogleTest is not installed (Debian: apt-get install libgtest-dev libgmock-dev)" >&2; exit 1; }

test: gtest-present build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j$(JOBS)

# The main job on the built-in sample: a door directory demo/ made from the committed listing,
# damaged (two broken chains, two records repeating a unique key) so that the rebuild has
# problems to report, and `kevsan 7` run in it. Then the console line's exit status, the rebuilt
# files and the head of the problem report, which holds binary dumps (od -c: \r\n line ends,
# \0 zero bytes, octal for the rest). Writes nothing outside demo/ and the build directory.
DEMO_BIN = $(abspath $(BUILD_DIR))

demo: build
	@rm -rf demo
	@$(DEMO_BIN)/tools/make_sample_db demo 7 --damaged
	@echo "== kevsan 7, in demo/"
	@cd demo && { $(DEMO_BIN)/kevsan 7; rc=$$?; \
	  echo "== exit status $$rc"; \
	  echo "== demo/ROM07:"; ls -l ROM07; \
	  if [ -f ROM07/ROMFILES.MSG ]; then \
	    echo "== head of demo/ROM07/ROMFILES.MSG:"; od -A d -c ROM07/ROMFILES.MSG | head -n 32; \
	  fi; \
	  test $$rc -eq 0; }

clean:
	rm -rf $(BUILD_DIR)

# The rebuild beside SQLite and cp (tools/bench_rebuild.cpp); writes docs/performance.md.
# Bounded by default; BENCH_SIZES=10000,100000,1000000 for the full run (minutes).
BENCH_SIZES ?= 10000,100000
.PHONY: bench
bench: build
	./$(BUILD_DIR)/tools/bench_rebuild --sizes $(BENCH_SIZES) --write docs/performance.md

# Install through CMake's install rules: the program and its manual page, the engine library
# with its headers, CMake package and pkg-config file. PREFIX (default /usr/local) and DESTDIR
# (a staging root) as usual; `make uninstall` (same DESTDIR) removes what the last
# install from this build put down.
PREFIX  ?= /usr/local
DESTDIR ?=
.PHONY: install uninstall deb
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(BUILD_DIR)/install_manifest.txt -P cmake/KevsanUninstall.cmake

# The Debian package of the program (CPack), written to $(BUILD_DIR)/.
deb: build
	cd $(BUILD_DIR) && cpack -G DEB
	@ls -1 $(BUILD_DIR)/kevsan_*.deb
