# Thin driver over CMake. `make` builds build/kiv; `make test` builds and runs
# every test; `make sanitize` does the same under ASan and UBSan, `make tsan`
# under ThreadSanitizer.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: all kiv test sanitize tsan fuzz fuzz-smoke bench install uninstall format clean

all: kiv

build/Makefile: CMakeLists.txt
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release

kiv: build/Makefile
	cmake --build build -j $(JOBS) --target kiv

test: build/Makefile
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
		ctest --output-on-failure -j $(JOBS)

fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz-smoke: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/smoke build-fuzz

bench: kiv
	sh bench/run

# The CMake install rules lay out the program, its manual page and
# completions, and the library (headers, libkiv.so and libkiv.a, kiv.pc and
# the CMake package) under $(DESTDIR)$(PREFIX).
install: build/Makefile
	cmake --build build -j $(JOBS) --target kiv kiv_shared kiv_static
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# Removes what `make install` puts there, as a scratch install lists it,
# and the directories of kiv's own that are left empty.
uninstall: build/Makefile
	cmake --build build -j $(JOBS) --target kiv kiv_shared kiv_static
	@scratch=$$(mktemp -d) && \
	DESTDIR="$$scratch" cmake --install build --prefix "$(PREFIX)" >/dev/null && \
	(cd "$$scratch" && find . ! -type d) | while read -r file; do \
		rm -f "$(DESTDIR)$${file#.}"; \
	done; \
	(cd "$$scratch" && find . -depth -type d -path '*/kiv') | while read -r dir; do \
		rmdir "$(DESTDIR)$${dir#.}" 2>/dev/null || true; \
	done; \
	rm -rf "$$scratch"

format:
	clang-format -i $$(find src tests fuzz bench -name '*.cpp' -o -name '*.h')

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
