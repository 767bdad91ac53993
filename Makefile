# Wrapper over the two CMake builds. `make run` boots the kernel, `make check` runs every test.
JOBS ?= $(shell nproc)
# Each image test is a QEMU with four virtual CPUs, most of the time one of them busy: about half
# as many at a time as the host has cores. The cases that judge time run in boots whose guest
# clock follows executed instructions (image_timing_*), which a busy host cannot disturb. At most
# five: the boots' time limits were set with a few at a time, and past five the long boots gain
# little while every boot slows.
IMAGE_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? 5 : n > 4 ? n / 2 + 1 : 3 )))
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps image host run debug check check-host check-image check-debian bench fuzz clean

all: image host

deps:
	@tools/install-deps.sh

$(BUILD)/image/Makefile: CMakeLists.txt cmake/image.cmake
	cmake -S . -B $(BUILD)/image -DKERN_TARGET=image $(CMAKE_FLAGS) >/dev/null

$(BUILD)/host/Makefile: CMakeLists.txt cmake/host.cmake
	cmake -S . -B $(BUILD)/host -DKERN_TARGET=host $(CMAKE_FLAGS) >/dev/null

image: $(BUILD)/image/Makefile
	cmake --build $(BUILD)/image -j $(JOBS)

host: $(BUILD)/host/Makefile
	cmake --build $(BUILD)/host -j $(JOBS)

# The root is the ext2 image of the user programs, handed over as the boot module (RAM disk).
run: deps image
	tools/run-qemu.sh $(BUILD)/image/kernel.elf -- -initrd $(BUILD)/image/root.img \
	  -append "console=ttyS0 root=/dev/ram0 rw"

debug: deps image
	tools/run-qemu.sh --debug $(BUILD)/image/kernel.elf

# The two builds at once, the host one at a lower priority: the image build ends first and its
# boots start at once, the longest first (a QEMU keeps one core or so busy, at most
# IMAGE_JOBS at a time); the host build, then the host suites, take the cores the boots leave,
# and all of them once the boots are done. The host side's output (build and tests) is printed
# when both sides have ended. The host suites start once the image build has ended too (one
# of them reads its kernel).
check: deps $(BUILD)/image/Makefile $(BUILD)/host/Makefile
	@log=$$(mktemp); \
	( nice -n 10 cmake --build $(BUILD)/host -j $(JOBS) && \
	  until [ -e $$log.image ]; do sleep 1; done && \
	  cd $(BUILD)/host && nice -n 10 ctest -L host -j $(JOBS) --output-on-failure ) >$$log 2>&1 & host=$$!; \
	cmake --build $(BUILD)/image -j $(JOBS); image_rc=$$?; touch $$log.image; \
	[ $$image_rc -eq 0 ] && (cd $(BUILD)/image && ctest -L 'image|debian' -j $(IMAGE_JOBS) --output-on-failure); \
	image_rc=$$?; \
	wait $$host; host_rc=$$?; echo "== host build and tests"; cat $$log; rm -f $$log $$log.image; \
	[ $$host_rc -eq 0 ] && [ $$image_rc -eq 0 ]

check-host: host
	cd $(BUILD)/host && ctest -L host -j $(JOBS) --output-on-failure

check-image: image
	cd $(BUILD)/image && ctest -L image -j $(IMAGE_JOBS) --output-on-failure

# Debian's own programs as the root (the roots are fetched and built on the first run).
check-debian: image
	cd $(BUILD)/image && ctest -L debian -j 2 --output-on-failure

# Every *_bench, its JSON kept in $(BUILD)/host/bench/, then one table against the targets each
# bench folder declares in targets.txt (the convention is at the top of tools/bench_table.py).
bench: host
	cmake --build $(BUILD)/host -j $(JOBS) --target kern_benches
	@tools/bench_table.py run $(BUILD)/host .

# Every fuzz target for FUZZ_SECONDS each, from its seed corpus; what it finds stays in
# $(BUILD)/host/fuzz/ (crash-* files; copy one into the corpus to keep it found). The fuzzing
# builds (clang's libFuzzer) are made here only: `make check` replays the corpora without them.
FUZZ_SECONDS ?= 60
fuzz: $(BUILD)/host/Makefile
	cmake --build $(BUILD)/host --target kern_fuzz -j $(JOBS)
	@while IFS='|' read -r bin corpus; do \
	  [ -n "$$bin" ] || continue; \
	  mkdir -p $(BUILD)/host/fuzz/work-$$(basename $$bin); \
	  echo "fuzzing $$(basename $$bin) for $(FUZZ_SECONDS) s"; \
	  (cd $(BUILD)/host/fuzz && $$bin -max_total_time=$(FUZZ_SECONDS) work-$$(basename $$bin) $$corpus) || exit 1; \
	done < $(BUILD)/host/fuzz_targets.txt

clean:
	rm -rf $(BUILD)
