# Plain entry points. The build tree is build/ (RelWithDebInfo); see README.md.
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: build test demo clean tools-present gtest-present

build: tools-present
	$(CMAKE_CONFIGURE)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Installs nothing: says what is missing and stops.
tools-present:
	@command -v cmake >/dev/null 2>&1 || { echo "make: cmake is not installed (Debian: apt-get install cmake)" >&2; exit 1; }
	@command -v g++ >/dev/null 2>&1 || { echo "make: g++ is not installed (Debian: apt-get install g++)" >&2; exit 1; }

gtest-present: tools-present
	@printf '#include <gtest/gtest.h>\n#include <gmock/gmock.h>\nint main() {}\n' | \
	  g++ -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1 || \
	  { echo "make: GoogleTest is not installed (Debian: apt-get install libgtest-dev libgmock-dev)" >&2; exit 1; }

test: gtest-present build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j$(JOBS)

# The main job on the built-in sample. Until the sample door directory exists, this shows the
# program's usage line (exit code 2, bad command line, is expected here).
demo: build
	@./$(BUILD_DIR)/kevsan; rc=$$?; test $$rc -eq 2 || { echo "kevsan ended with exit code $$rc" >&2; exit 1; }

clean:
	rm -rf $(BUILD_DIR)
