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

install: kiv
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 \
		$(DESTDIR)$(PREFIX)/share/bash-completion/completions \
		$(DESTDIR)$(PREFIX)/share/zsh/site-functions
	install -m 755 build/kiv $(DESTDIR)$(PREFIX)/bin/kiv
	install -m 644 docs/kiv.1 $(DESTDIR)$(PREFIX)/share/man/man1/kiv.1
	install -m 644 completion/kiv $(DESTDIR)$(PREFIX)/share/bash-completion/completions/kiv
	install -m 644 completion/_kiv $(DESTDIR)$(PREFIX)/share/zsh/site-functions/_kiv

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kiv $(DESTDIR)$(PREFIX)/share/man/man1/kiv.1 \
		$(DESTDIR)$(PREFIX)/share/bash-completion/completions/kiv \
		$(DESTDIR)$(PREFIX)/share/zsh/site-functions/_kiv

format:
	clang-format -i $$(find src tests fuzz bench -name '*.cpp' -o -name '*.h')

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
