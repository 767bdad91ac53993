# Image tests: the test image boots in QEMU once per boot variant, under TCG and, when /dev/kvm
# is usable at configure time, under KVM too.
set(KERN_IMAGE_ACCELS tcg)
if(EXISTS /dev/kvm)
  execute_process(COMMAND sh -c "test -r /dev/kvm && test -w /dev/kvm" RESULT_VARIABLE kvm_rc)
  # A paravirtual KVM host module without hardware virtualisation (kvm_pvm alone) runs only
  # 64-bit guests: this 32-bit PAE kernel faults on enabling paging there, so it is not usable.
  set(kvm_hw TRUE)
  if(EXISTS /sys/module/kvm_pvm AND NOT EXISTS /sys/module/kvm_intel AND NOT EXISTS /sys/module/kvm_amd)
    set(kvm_hw FALSE)
    message(STATUS "image tests: /dev/kvm is the paravirtual kvm_pvm module; TCG only")
  endif()
  if(kvm_rc EQUAL 0 AND kvm_hw)
    list(APPEND KERN_IMAGE_ACCELS kvm)
  endif()
endif()

# The cases (name prefixes for test.only) the boots that change what the loader hands over
# run: the entry's and start-up's view of it, and that the boot logged no warning; the boots
# without console=ttyS0 add the log's and console's; the ramdisk boot adds the module's own
# cases and those that judge the memory map it reserves a range of.
set(KERN_BOOT_ENTRY_CASES "entry_,startup_,every_cpu_loaded_its_own_tables,boot_logs_no_warning")
set(KERN_BOOT_CONSOLE_CASES "log_,console_level_,character_devices_,probe_finds_the_uart_line,device_interrupt_route_")
# (The allocate-until-refusal cases stay with the whole boots: right after start-up, with its
# threads still settling, their before-and-after counts of slabs move under them.)
set(KERN_BOOT_MODULE_CASES "${KERN_BOOT_ENTRY_CASES},ramdisk_,ram_disk_,phys_window_,linear_map_,memory_below_,memory_free_count_,memory_ram_past_,memory_objects_,memory_device_,range_tree_,pages_of_every_zone_,image_start_up_area_,character_devices_")

# A kernel command line longer than the 2048-byte copy.
string(REPEAT "long.command.line.word " 100 KERN_LONG_LINE)
string(APPEND KERN_LONG_LINE "end")

# One limit for a boot: the runner stops a boot still going after KERN_IMAGE_TIMEOUT seconds (or
# one whose serial log stays quiet for four minutes); ctest's own limit sits just above it, so the
# runner's report with the log comes first. Set from loaded hosts, where a 17-second boot took
# up to 146 s, one case alone printing nothing for 79 s.
set(KERN_IMAGE_TIMEOUT 600)
math(EXPR KERN_IMAGE_CTEST_TIMEOUT "${KERN_IMAGE_TIMEOUT} + 30")
set(KERN_IMAGE_RUNNER env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-image-test.sh)
set(KERN_TEST_IMAGE $<TARGET_FILE:kernel-test.elf>)

# The ramdisk variant's module: 2 MB + 64 KB, so that wherever it lands it straddles a 2 MB
# physical boundary. Every 16-byte record holds its own offset, as 15 hex digits and a newline;
# the tests rebuild the expected bytes from that rule.
set(KERN_TEST_RAMDISK ${CMAKE_BINARY_DIR}/test-ramdisk.bin)
set(KERN_TEST_RAMDISK_BYTES 2162688)
execute_process(
    COMMAND awk -v n=${KERN_TEST_RAMDISK_BYTES} "BEGIN { for (o = 0; o < n; o += 16) printf \"%015x\\n\", o }"
    OUTPUT_FILE ${KERN_TEST_RAMDISK}
    RESULT_VARIABLE ramdisk_rc)
file(SIZE ${KERN_TEST_RAMDISK} ramdisk_size)
if(NOT ramdisk_rc EQUAL 0 OR NOT ramdisk_size EQUAL KERN_TEST_RAMDISK_BYTES)
  message(FATAL_ERROR "test ramdisk: generation failed (${ramdisk_rc}, ${ramdisk_size} bytes)")
endif()

# The names in a boot's reports (kernel faults, a fault in interrupt context, the stack
# overflow) and warnings, checked against the toolchain's listing of the image's symbols, in
# the serial log image_default_tcg keeps (one boot serves both).
set(KERN_DEFAULT_LOG ${CMAKE_BINARY_DIR}/image_default_tcg.log)
add_test(NAME image_report_symbols
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-report-symbols.py $<TARGET_FILE:kernel-test.elf> ${KERN_DEFAULT_LOG})
set_tests_properties(image_report_symbols PROPERTIES LABELS image FIXTURES_REQUIRED default_log)

foreach(accel ${KERN_IMAGE_ACCELS})
  if(accel STREQUAL tcg)
    add_test(NAME image_default_${accel}
        COMMAND env KERN_IMAGE_KEEP_LOG=${KERN_DEFAULT_LOG} ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
            "console=ttyS0 test.variant=default" -- -cpu qemu32,+mtrr)  # a PC's range registers
    set_tests_properties(image_default_${accel} PROPERTIES FIXTURES_SETUP default_log)
  else()
    add_test(NAME image_default_${accel}
        COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 test.variant=default")
  endif()
  # The boots below that differ from the default one in what the loader hands over (segments,
  # command line, a module, the CMOS date) run the cases that look at it (test.only), and the
  # check that the boot logged no warning; the default boot runs the rest. The boot without a
  # command line has no test.only to read and runs every case.
  add_test(NAME image_keep_segments_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
          "shim.keep_segments test.variant=keep test.only=${KERN_BOOT_ENTRY_CASES}")
  add_test(NAME image_no_cmdline_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "shim.no_cmdline")
  # The selection goes first: the copy keeps the first 2048 bytes only.
  add_test(NAME image_long_cmdline_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
          "test.only=${KERN_BOOT_ENTRY_CASES},${KERN_BOOT_CONSOLE_CASES} ${KERN_LONG_LINE}")
  add_test(NAME image_ramdisk_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "test.ramdisk test.only=${KERN_BOOT_MODULE_CASES}"
      -- -initrd ${KERN_TEST_RAMDISK})
  # The IO-APIC switched off: device interrupts must arrive through the 8259. The low-memory
  # scanner runs here too.
  add_test(NAME image_noapic_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 noapic lowmem_scan=1 test.variant=noapic")
  # Memory beyond the linear window: frames there are reached through temporary mappings.
  add_test(NAME image_highmem_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 test.variant=highmem" -- -m 2G)
  # RAM past 4 GB on a processor with 36 address bits (so temporary maps reach it), and a slab
  # debug option: RAM past the linear window is left out of the allocator, and caches with the
  # named prefix get the debug flags.
  add_test(NAME image_ram5g_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 test.variant=ram5g slab_debug=rp,capped-"
      -- -m 5G -cpu qemu32,+pse36)
  # Every CPU on its periodic tick: no precise-timer mode, no tickless idle.
  add_test(NAME image_periodic_tick_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 nohighres notickless")
  # Tickless idle without precise-timer mode: the tick devices are programmed one tick ahead.
  add_test(NAME image_lowres_tickless_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel} "console=ttyS0 nohighres")
  # The CMOS clock set to a known date: the wall clock starts from it.
  add_test(NAME image_rtc_date_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
          "console=ttyS0 test.rtc=1709210096 test.only=wall_clock_,timer_fd_,boot_logs_no_warning"
      -- -rtc base=2024-02-29T12:34:56)
  # ext2 written on QEMU's IDE disk, judged by e2fsck -fn and debugfs after QEMU exits.
  add_test(NAME image_ext2_disk_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext2-disk-test.sh ${KERN_TEST_IMAGE} ${accel})
  # A partitioned IDE disk: ext2 inside a logical partition, judged by e2fsck -fn on that
  # partition and by the bytes around it after QEMU exits.
  add_test(NAME image_partition_disk_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-partition-disk-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_partition_disk_${accel} PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
  # ext3 in each data mode on QEMU's IDE disk, judged the same way.
  add_test(NAME image_ext3_disk_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext3-disk-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_ext3_disk_${accel} PROPERTIES LABELS image TIMEOUT 900)
  # ext3 boots killed mid-write: replayed by e2fsck on a copy and by a later boot.
  add_test(NAME image_ext3_killed_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext3-killed-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_ext3_killed_${accel} PROPERTIES LABELS image TIMEOUT 900)
  # ext4 recipes on QEMU's IDE disk: mounted, remounted, allocated from, frozen and synced.
  add_test(NAME image_ext4_disk_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext4-disk-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_ext4_disk_${accel} PROPERTIES LABELS image TIMEOUT 900)
  # ext4 on QEMU's IDE disk with QEMU killed at lines the case prints (after an fsync, after
  # committed rounds): the checker's replay on a copy, then e2fsck -fn and the fsynced file.
  add_test(NAME image_ext4_cut_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext4-cut-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_ext4_cut_${accel} PROPERTIES LABELS image TIMEOUT 900)
  # Two QEMU instances on one multi-mount-protected ext4 image: the second machine's mount is
  # refused while the first holds the volume, and succeeds after the first unmounted.
  add_test(NAME image_ext4_mmp_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-ext4-mmp-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_ext4_mmp_${accel} PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
  # Data put on QEMU's IDE disk by each sync call and by the flusher's periodic pass (one
  # boot each, no unmount), judged by debugfs and e2fsck -fn after QEMU exits.
  add_test(NAME image_writeback_disk_${accel}
      COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-writeback-disk-test.sh ${KERN_TEST_IMAGE} ${accel})
  set_tests_properties(image_writeback_disk_${accel} PROPERTIES LABELS image TIMEOUT 900)
  # The root image of `make run` as the RAM disk, mounted read-only at start-up. The shim
  # passes its setup-data list here, which /bin/kofs_probe reads back from the debug files.
  # It reserves memory for a crash kernel, which /bin/image_probe loads.
  add_test(NAME image_root_ram0_${accel}
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
          "shim.setup_data console=ttyS0 root=/dev/ram0 ro test.rootmount crash_reserve=16M@64M test.kernel_images"
      -- -initrd ${KERN_ROOT_IMAGE})
  # Random calls from user 1000 for a minute, in a boot of their own (under KVM when there is
  # one): whatever they leave behind judges no other case.
  list(GET KERN_IMAGE_ACCELS -1 fuzz_accel)
  if(accel STREQUAL fuzz_accel)
    add_test(NAME image_random_calls_${accel}
        COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} ${accel}
            "console=ttyS0 root=/dev/ram0 ro test.rootmount test.fuzz test.only=random_calls"
        -- -initrd ${KERN_ROOT_IMAGE})
    set_tests_properties(image_random_calls_${accel} PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT} COST 150)
  endif()
  # A user program maps root files privately and a file of an ext2 IDE disk shared; e2fsck -fn
  # and debugfs judge that disk after QEMU exits.
  add_test(NAME image_file_maps_${accel}
      COMMAND ${CMAKE_SOURCE_DIR}/tools/run-map-disk-test.sh ${KERN_TEST_IMAGE} ${KERN_ROOT_IMAGE} ${accel})
  set_tests_properties(image_file_maps_${accel} PROPERTIES LABELS image TIMEOUT 180)
  # Crashing user programs leave cores on an ext2 IDE disk; readelf and gdb read them after
  # QEMU exits.
  add_test(NAME image_core_dump_${accel}
      COMMAND ${CMAKE_SOURCE_DIR}/tools/run-core-dump-test.sh ${KERN_TEST_IMAGE} ${KERN_ROOT_IMAGE}
      ${USER_BIN_DIR}/core_probe ${accel})
  set_tests_properties(image_core_dump_${accel} PROPERTIES LABELS image TIMEOUT 300)
  # Watches, directory signals and the unmount walk on an ext2 IDE disk; e2fsck -fn and debugfs
  # judge that disk after QEMU exits.
  add_test(NAME image_watch_disk_${accel}
      COMMAND ${CMAKE_SOURCE_DIR}/tools/run-watch-disk-test.sh ${KERN_TEST_IMAGE} ${KERN_ROOT_IMAGE} ${accel})
  set_tests_properties(image_watch_disk_${accel} PROPERTIES LABELS image TIMEOUT 180)
  set_tests_properties(image_default_${accel} image_keep_segments_${accel} image_ext2_disk_${accel} image_root_ram0_${accel} image_no_cmdline_${accel}
      image_long_cmdline_${accel} image_ramdisk_${accel} image_noapic_${accel} image_highmem_${accel} image_ram5g_${accel}
      image_rtc_date_${accel} image_periodic_tick_${accel} image_lowres_tickless_${accel}
      PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
  # The longer of these boots start early (COST), so that none of them is left to run alone.
  set_tests_properties(image_root_ram0_${accel} PROPERTIES COST 300)
  set_tests_properties(image_default_${accel} image_no_cmdline_${accel} image_noapic_${accel}
      image_periodic_tick_${accel} image_lowres_tickless_${accel} PROPERTIES COST 100)
endforeach()

# Virtual-8086 episodes from a root program, with a second serial port whose interrupt line
# the program claims.
add_test(NAME image_vm86_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 root=/dev/ram0 ro test.rootmount test.only=vm86_ test.second_serial"
        -- -initrd ${KERN_ROOT_IMAGE} -serial null)
set_tests_properties(image_vm86_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# CPU-time profiling from the boot line: a case spins in one function on one profiled CPU and
# prints the counters; the host maps them with nm -n of the same image and expects most hits in
# that function.
set(KERN_PROFILE_LOG ${CMAKE_BINARY_DIR}/image_profile_tcg.log)
add_test(NAME image_profile_tcg
    COMMAND env KERN_IMAGE_KEEP_LOG=${KERN_PROFILE_LOG} ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 profile=2 test.only=profiler_")
set_tests_properties(image_profile_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT}
    FIXTURES_SETUP profile_log)
add_test(NAME image_profile_symbols
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/profile-symbols.py $<TARGET_FILE:kernel-test.elf> ${KERN_PROFILE_LOG}
        profiler_spin_target)
set_tests_properties(image_profile_symbols PROPERTIES LABELS image FIXTURES_REQUIRED profile_log)

# The FPU image formats other than the default model's fxsave: an XSAVE model, and a PAE model
# with neither fxsave nor SSE (fsave images). Emulated models, so TCG only.
add_test(NAME image_fpu_xsave_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.variant=xsave" -- -cpu max)
add_test(NAME image_fpu_fsave_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.variant=fsave"
        -- -cpu qemu32,-fxsr,-sse,-sse2)
set_tests_properties(image_fpu_xsave_tcg image_fpu_fsave_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT} COST 120)

# Machine checks on a model with MCE and MCA banks, injected through QEMU's monitor when the
# guest asks: a corrected error in CPU 2's bank 1, found by that CPU's poll timer and read by a
# user probe from the log device (the root image holds the probe and the device node); an
# action-optional error broadcast to every CPU from CPU 1's bank 1, which the machine survives;
# a fatal error on CPU 1 alone, whose rendezvous times out, reported as a fake panic.
# QEMU broadcasts only on a family 6 model from 14 on. Emulated models, so TCG only.
add_test(NAME image_mce_poll_tcg
    COMMAND env "KERN_IMAGE_MONITOR_AT=mce test: inject corrected error now"
        "KERN_IMAGE_MONITOR_CMD=mce 2 1 0x9000000000000001 0 0 0"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 root=/dev/ram0 ro test.mce_poll test.only=mce_"
        -- -cpu qemu32,+mca -initrd ${KERN_ROOT_IMAGE})
add_test(NAME image_mce_ao_tcg
    COMMAND env "KERN_IMAGE_MONITOR_AT=mce test: inject action optional error now"
        "KERN_IMAGE_MONITOR_CMD=mce -b 1 1 0xbd000000000000c0 5 0x1234000 0x8c"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.mce_ao test.only=mce_" -- -cpu qemu32,+mca,model=15)
add_test(NAME image_mce_fatal_tcg
    COMMAND env "KERN_IMAGE_MONITOR_AT=mce test: inject fatal error now"
        "KERN_IMAGE_MONITOR_CMD=mce 1 1 0xb200000000000000 5 0 0"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.mce_fatal test.only=mce_" -- -cpu qemu32,+mca)
# An action-required error where a user probe spins on CPU 3: its own boot, since the address
# is the probe's page, which the probe prints with the marker. QEMU injects wherever the CPU is
# when the monitor command arrives, and now and then that is the tick's kernel code, where an
# action-required error panics by design: such a boot is booted again.
add_test(NAME image_mce_ar_tcg
    COMMAND env "KERN_IMAGE_MONITOR_AT=mce test: inject action required at "
        "KERN_IMAGE_RETRY_ON=Action required: data load error in kernel mode"
        "KERN_IMAGE_MONITOR_CMD=mce 3 1 0xbd80000000000134 5 {after} 0x8c"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 root=/dev/ram0 ro test.mce_ar test.only=mce_"
        -- -cpu qemu32,+mca -initrd ${KERN_ROOT_IMAGE})
# The fatal error again with fake panics off: the panic report, then the restart one second
# later (kernel.panic_restart=1) ends QEMU, which the runner judges.
add_test(NAME image_mce_panic_tcg
    COMMAND env "KERN_IMAGE_MONITOR_AT=mce test: inject fatal error now"
        "KERN_IMAGE_MONITOR_CMD=mce 1 1 0xb200000000000000 5 0 0"
        "KERN_IMAGE_EXPECT_PANIC=Fatal machine check on current CPU"
        "KERN_IMAGE_EXPECT_AFTER_PANIC=last words before the machine check"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 test.mce_panic test.only=mce_ kernel.panic_restart=1" -- -cpu qemu32,+mca)
set_tests_properties(image_mce_poll_tcg image_mce_ao_tcg image_mce_fatal_tcg image_mce_panic_tcg
    image_mce_ar_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# Each restart method, from CPU 2, ends QEMU (-no-reboot) with no other method tried; in the
# keyboard boot the other three CPUs are first stopped by the NMI shoot-down. The description
# table's reset register is in the newer table QEMU gives the q35 machine only.
foreach(m "k|test.restart_shoot_down |" "t||" "b||" "p||" "a||q35")
  string(REPLACE "|" ";" parts "${m}")
  list(GET parts 0 code)
  list(GET parts 1 extra)
  list(GET parts 2 machine)
  set(machine_args)
  if(machine)
    set(machine_args -M ${machine})
  endif()
  add_test(NAME image_restart_${code}_tcg
      COMMAND env "KERN_IMAGE_EXPECT_RESET=restart test: restarting from CPU 2" KERN_IMAGE_EXPECT_METHODS=${code}
          ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.only=restart_ test.restart ${extra}restart=${code}"
          -- ${machine_args})
  set_tests_properties(image_restart_${code}_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
endforeach()

# The restart into a loaded kernel: its own boot, since it ends the run. The small kernel the
# probe loaded prints its lines and leaves QEMU with "all passed".
add_test(NAME image_new_kernel_jump_tcg
    COMMAND env "KERN_IMAGE_EXPECT_TEXT=replacement kernel: entered at its first byte"
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 root=/dev/ram0 ro test.rootmount crash_reserve=16M@64M test.kernel_jump test.only=new_kernel_"
        -- -initrd ${KERN_ROOT_IMAGE})
set_tests_properties(image_new_kernel_jump_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
# A kernel fault with a crash kernel loaded: its own boot, since it ends the run. The crash
# kernel prints the notes it was pointed at; the check makes them an ELF core for readelf -n.
set(KERN_CRASH_LOG ${CMAKE_BINARY_DIR}/image_new_kernel_crash_tcg.log)
add_test(NAME image_new_kernel_crash_tcg
    COMMAND env "KERN_IMAGE_EXPECT_TEXT=crash kernel: entered" KERN_IMAGE_KEEP_LOG=${KERN_CRASH_LOG}
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 root=/dev/ram0 ro test.rootmount crash_reserve=16M@64M test.kernel_crash test.only=new_kernel_"
        -- -initrd ${KERN_ROOT_IMAGE})
set_tests_properties(image_new_kernel_crash_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT}
    FIXTURES_SETUP crash_log)
add_test(NAME image_crash_notes
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-crash-notes.py $<TARGET_FILE:kernel-test.elf> ${KERN_CRASH_LOG})
set_tests_properties(image_crash_notes PROPERTIES LABELS image FIXTURES_REQUIRED crash_log)
# The power-off key: the machine powers itself off, which ends QEMU with status 0 (as a reset
# does under -no-reboot), after the power-down line.
add_test(NAME image_poweroff_key_tcg
    COMMAND env "KERN_IMAGE_EXPECT_RESET=Power down" KERN_IMAGE_EXPECT_METHODS=
        ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.only=poweroff_key test.poweroff_key")
set_tests_properties(image_poweroff_key_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# The cases that judge time, in a boot whose guest clock follows executed instructions: the
# host's load then cannot change what they measure (TCG only: instruction counting needs it).
add_test(NAME image_timing_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.timing" -- -icount shift=4,sleep=off)
set_tests_properties(image_timing_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
# The same with idle CPUs ticking: balancing must not depend on the tickless kick.
add_test(NAME image_timing_notickless_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.timing notickless" -- -icount shift=4,sleep=off)
set_tests_properties(image_timing_notickless_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# CPUs taken down and brought back under load, a disk read throughout (only that case runs).
add_test(NAME image_cpu_hotplug_tcg
    COMMAND env KERN_IMAGE_TIMEOUT=${KERN_IMAGE_TIMEOUT} ${CMAKE_SOURCE_DIR}/tools/run-hotplug-disk-test.sh ${KERN_TEST_IMAGE} tcg
        "console=ttyS0 test.only=cpus_go_down_ test.hotplug")
set_tests_properties(image_cpu_hotplug_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# The leak detector on from the boot line: start-up's blocks (the early log's too) all count as
# referenced, and the cases that drop blocks on purpose are reported (its cases alone).
add_test(NAME image_leak_detector_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 leak_detector=on test.only=leak_detector")
set_tests_properties(image_leak_detector_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# The scheduling domains each processor topology QEMU can describe gives (only that case runs).
foreach(topo "2x2|sockets=2,cores=2" "4cores|sockets=1,cores=4" "2threads|sockets=1,cores=2,threads=2" "1|")
  string(REPLACE "|" ";" parts "${topo}")
  list(GET parts 0 topo_name)
  list(GET parts 1 topo_smp)
  if(topo_name STREQUAL "1")
    set(topo_arg "1")
  else()
    set(topo_arg "4,${topo_smp}")
  endif()
  add_test(NAME image_topology_${topo_name}_tcg
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg
          "console=ttyS0 test.only=sched_domains test.topology=${topo_name}" -- -smp ${topo_arg})
  set_tests_properties(image_topology_${topo_name}_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
endforeach()

# SoC processor models on a PC: the SoC platform finds no firmware tables and registers
# nothing (its case alone).
foreach(model 0x27 0x35 0x37 0x4a)
  add_test(NAME image_soc_model_${model}_tcg
      COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 test.only=soc_platform_"
          -- -cpu qemu32,family=6,model=${model})
  set_tests_properties(image_soc_model_${model}_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})
endforeach()

# The shim runs before paging: it must not call into the kernel linked at 0xc0000000 (and an
# image objdump cannot read fails rather than shows no call).
add_test(NAME image_boot_shim_self_contained
    COMMAND sh -c "d=$(objdump -d -j .boot_shim $<TARGET_FILE:kernel.elf>) || exit 1; ! echo \"$d\" | grep -E '(call|jmp)[a-z]* +c[0-9a-f]{7} '")
set_tests_properties(image_boot_shim_self_contained PROPERTIES LABELS image)

# The image protection's areas are page aligned where readelf sees them.
add_test(NAME image_protected_areas_page_aligned
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/check-image-layout.sh $<TARGET_FILE:kernel.elf>)
set_tests_properties(image_protected_areas_page_aligned PROPERTIES LABELS image)

# The kernel itself (not the test image) boots from the root image into /sbin/init, which says
# so on the console.
add_test(NAME image_boots_into_init
    COMMAND sh -c "log=$(mktemp); qemu-system-i386 -kernel $<TARGET_FILE:kernel.elf> -serial stdio -display none -smp 4 -m 256M -no-reboot -accel tcg -initrd ${KERN_ROOT_IMAGE} -append 'console=ttyS0 root=/dev/ram0 ro' >$log 2>&1 & q=$!; for i in $(seq 1 ${KERN_IMAGE_TIMEOUT}); do if grep -q 'init: started as process 1' $log; then kill $q; rm -f $log; exit 0; fi; sleep 1; done; kill $q; cat $log; rm -f $log; exit 1")
set_tests_properties(image_boots_into_init PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# The same boot on a single CPU: unmaps then batch their pages like any other (a thread of the
# same space may run next on this CPU with the old translations still cached), and the kernel's
# lock prefixes take their uniprocessor form.
add_test(NAME image_boots_into_init_one_cpu
    COMMAND sh -c "log=$(mktemp); qemu-system-i386 -kernel $<TARGET_FILE:kernel.elf> -serial stdio -display none -smp 1 -m 256M -no-reboot -accel tcg -initrd ${KERN_ROOT_IMAGE} -append 'console=ttyS0 root=/dev/ram0 ro' >$log 2>&1 & q=$!; for i in $(seq 1 90); do if grep -q 'init: started as process 1' $log; then kill $q; grep -q 'switching to uniprocessor code' $log || { cat $log; rm -f $log; exit 1; }; rm -f $log; exit 0; fi; sleep 1; done; kill $q; cat $log; rm -f $log; exit 1")
set_tests_properties(image_boots_into_init_one_cpu PROPERTIES LABELS image TIMEOUT 120)

# `make run`'s boot: the first program's pipeline judged from the serial console.
add_test(NAME image_run_pipeline
    COMMAND ${CMAKE_SOURCE_DIR}/tools/run-pipeline-test.sh $<TARGET_FILE:kernel.elf> ${KERN_ROOT_IMAGE} ${KERN_IMAGE_TIMEOUT})
set_tests_properties(image_run_pipeline PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT})

# Memory running out in a 64 MB machine: holders of 8, 24 and 4 MB while a fourth child
# allocates without end; the 24 MB holder dies first, then the allocator (the probe judges).
add_test(NAME image_oom_kill_tcg
    COMMAND ${KERN_IMAGE_RUNNER} ${KERN_TEST_IMAGE} tcg "console=ttyS0 root=/dev/ram0 ro test.oom"
        -- -initrd ${KERN_ROOT_IMAGE} -m 64M)
set_tests_properties(image_oom_kill_tcg PROPERTIES LABELS image TIMEOUT ${KERN_IMAGE_CTEST_TIMEOUT} COST 120)
# A 200 MB copy in a 64 MB machine, by our program, busybox-static's cp and Debian's cp: the
# page cache gives pages back and writes dirty ones as it goes; debugfs and e2fsck -fn judge
# the disk after QEMU exits. The fastest accelerator only.
list(GET KERN_IMAGE_ACCELS -1 copy_accel)
# Under emulation the 1.4 GB of disk traffic takes over half an hour: a longer limit.
add_test(NAME image_copy_larger_than_memory_${copy_accel}
    COMMAND env KERN_IMAGE_TIMEOUT=3600 ${CMAKE_SOURCE_DIR}/tools/run-copy-disk-test.sh
        ${KERN_TEST_IMAGE} ${KERN_ROOT_IMAGE} ${copy_accel} ${CMAKE_BINARY_DIR}/debian-cache)
# The longest boots start first (COST), so that `make check` ends with the short ones.
set_tests_properties(image_copy_larger_than_memory_${copy_accel} PROPERTIES LABELS image TIMEOUT 3700 COST 1000)

# Debian's own i386 programs as the root on the IDE disk: busybox-static's shell running its
# applets, and a minimal bootstrap root whose programs start through the dynamic loader (dash,
# coreutils and the rest), and that root with threaded programs (sort --parallel, xz, pigz,
# pi_stress, a python3 script of threads, locks and descriptors), that root with e2fsprogs
# and the attribute tools over an ext4 second disk (100,000 names in one directory,
# attributes both ways, online growth), and a root with the attribute and access-list tools
# that fills, copies, empties and grows an ext3 volume on the second disk. The packages are
# fetched with the machine's apt and the roots cached under debian-cache; e2fsck -fn checks the
# disk afterwards. Label debian: `make check` runs them after the image tests.
list(GET KERN_IMAGE_ACCELS -1 kern_debian_accel)
foreach(kind busybox minbase threads ext4 ext3)
  # The threaded root needs about 180 s of a quiet machine's time, nearly all of it one
  # thread's work (mawk making and summing 30 MB of numbers): a host loaded two and a half
  # times over its cores stretched it past 540 s, with or without balancing.
  set(kern_debian_limit "")
  if(kind STREQUAL threads)
    set(kern_debian_limit 900)
  endif()
  # The busybox root runs with the interrupts-off tracer timing every section from boot on.
  set(kern_debian_env "")
  if(kind STREQUAL busybox)
    set(kern_debian_env env KERN_IMAGE_APPEND=trace.tracer=irqsoff)
  endif()
  add_test(NAME debian_${kind}_${kern_debian_accel}
      COMMAND ${kern_debian_env} ${CMAKE_SOURCE_DIR}/tools/run-debian-test.sh $<TARGET_FILE:kernel.elf> ${kind}
          ${CMAKE_BINARY_DIR}/debian-cache ${kern_debian_accel} ${kern_debian_limit})
  # Started early: on a first run each builds its root before it boots.
  set_tests_properties(debian_${kind}_${kern_debian_accel} PROPERTIES LABELS debian TIMEOUT 600 COST 200)
  if(kind STREQUAL threads)
    set_tests_properties(debian_${kind}_${kern_debian_accel} PROPERTIES COST 900 TIMEOUT 1000)
  endif()
endforeach()
# A root of Debian's programs writing an empty ext4 second disk at four CPUs: dd conv=fsync of
# 64 MB, four pinned writers at once, 10,000 small files copied by tar and cp -a, a shared
# mapping, preallocation, punching and sparse copies beside filefrag, the flag requests, and
# busybox's mount, df, sync, read-only remount and umount (tools/debian/ext4data-init.sh).
# The host judges the volume with e2fsck -fn and debugfs (tools/ext4data-host.sh): the same
# run once more, killed while the small files are copied, after e2fsck replayed the journal.
add_test(NAME debian_ext4data_${kern_debian_accel}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/run-debian-test.sh $<TARGET_FILE:kernel.elf> ext4data
        ${CMAKE_BINARY_DIR}/debian-cache ${kern_debian_accel} 540)
add_test(NAME debian_ext4data_killed_${kern_debian_accel}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/run-debian-test.sh $<TARGET_FILE:kernel.elf> ext4data
        ${CMAKE_BINARY_DIR}/debian-cache ${kern_debian_accel} 540 "ext4data: tree copying")
set_tests_properties(debian_ext4data_${kern_debian_accel} debian_ext4data_killed_${kern_debian_accel}
    PROPERTIES LABELS debian TIMEOUT 600 COST 900)
# The killed run boots once the first has built their root (it would only wait for it).
set_tests_properties(debian_ext4data_killed_${kern_debian_accel} PROPERTIES COST 100)
# busybox's reboot -f and poweroff -f on that root: the guest comes up again after the
# restart, and the power-off ends QEMU.
add_test(NAME debian_restart_${kern_debian_accel}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/run-restart-test.sh $<TARGET_FILE:kernel.elf>
        ${CMAKE_BINARY_DIR}/debian-cache ${kern_debian_accel})
set_tests_properties(debian_restart_${kern_debian_accel} PROPERTIES LABELS debian TIMEOUT 600)
