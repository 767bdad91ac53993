# The host build: kernel sources as static libraries, tested by GoogleTest as 32-bit processes.
find_package(Threads REQUIRED)
# The optimisation level is each library's own (not public), so that the test bodies' -Og holds;
# so is the debug level, so that the test bodies' -g1 holds.
set(HOST_FLAGS -m32 -march=i686 -fno-pie -fno-omit-frame-pointer)
set(SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# Sanitized kernel library for tests (and the benchmarks' smoke pass), plain one for the
# benchmarks' measurements: `make bench` builds it (target kern_benches), the default build not.
foreach(variant san plain)
  add_library(kern_${variant} STATIC ${KERN_COMMON} ${KERN_HOST_ONLY})
  # The library's assembly (crypto/) gets the common flags only.
  target_compile_options(kern_${variant} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KERN_WARN} -fno-exceptions
      -fno-rtti -fno-threadsafe-statics -O1>)
  target_compile_options(kern_${variant} PUBLIC ${HOST_FLAGS})
  target_compile_definitions(kern_${variant} PUBLIC KERN_HOST=1)
  target_include_directories(kern_${variant} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_options(kern_${variant} PUBLIC -m32 -no-pie)
endforeach()
target_compile_options(kern_san PUBLIC ${SAN_FLAGS})
# Line tables are all the sanitizers' reports use, at a sixth less compile time than -g; the
# benchmarks' library needs no debug information.
target_compile_options(kern_san PRIVATE -g1)
target_compile_options(kern_plain PRIVATE -g0)
target_compile_definitions(kern_san PUBLIC KERN_SANITIZED=1)
target_link_options(kern_san PUBLIC ${SAN_FLAGS})
target_compile_options(kern_plain PUBLIC -O2)
set_target_properties(kern_plain PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(kern_benches)

add_library(kern_testing STATIC ${KERN_HOST_TESTING} ${CMAKE_SOURCE_DIR}/tools/empty.cpp)
target_link_libraries(kern_testing PUBLIC kern_san gtest gmock Threads::Threads)
target_compile_options(kern_testing PRIVATE -O1)

# A compiler cache hands back precompiled-header compilations only when told that the
# header's macros and time stamps may be trusted.
function(kern_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
        env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

enable_testing()
foreach(s ${KERN_SUBSYSTEMS})
  file(GLOB tests CONFIGURE_DEPENDS ${s}/tests/*.cpp ${s}/*/tests/*.cpp)
  # Cases register in link order and some rely on what an earlier one set up: the subsystems
  # given layer folders last keep the order their tests had as one folder.
  if(s MATCHES "^(x86|sched|ext4|irq_time|extfs)$")
    kern_sort_unlayered(tests)
  endif()
  if(tests)
    add_executable(${s}_tests ${tests})
    target_link_libraries(${s}_tests PRIVATE kern_testing gtest_main)
    # Test bodies are built with -Og: with the sanitizers, -O1 took two thirds of the whole build,
    # and they only drive the (optimised, sanitized) kernel library; -Og builds a body in about
    # half -O1's time. At -O0 the cases that walk hand-built stacks or switch contexts fail.
    # Their debug information is line tables only (-g1): enough for the sanitizers' stack traces,
    # and a third less compile time than -g (the kernel library they drive keeps -g).
    target_compile_options(${s}_tests PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers -Og -g1)
    # GoogleTest's header is parsed once a suite, as a precompiled header: it was over a third of
    # a small test body's compile time.
    target_precompile_headers(${s}_tests PRIVATE <gtest/gtest.h>)
    kern_pch_launcher(${s}_tests)
    # A body that sets the C library's feature macros before its first include (64-bit time in
    # this 32-bit process) parses the header itself.
    foreach(t ${tests})
      file(STRINGS ${t} feature_macros REGEX "^#[ \t]*define[ \t]+_[A-Z_]+")
      if(feature_macros)
        set_source_files_properties(${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    # The file-system suites run mke2fs and e2fsck for most cases: split them into shards so
    # that they do not end the run alone.
    set(shards 1)
    if(s STREQUAL "extfs" OR s STREQUAL "ext4")
      set(shards 4)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(k RANGE ${last})
      set(name ${s}_tests)
      if(shards GREATER 1)
        set(name ${s}_tests_${k})
      endif()
      add_test(NAME ${name} COMMAND ${s}_tests --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES LABELS host TIMEOUT 900
          ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${k}")
    endforeach()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${s}/bench/*.cpp)
  if(benches)
    # The measured build, against the plain library: for `make bench` only.
    add_executable(${s}_bench EXCLUDE_FROM_ALL ${benches})
    target_link_libraries(${s}_bench PRIVATE kern_plain benchmark benchmark_main Threads::Threads)
    add_dependencies(kern_benches ${s}_bench)
    # One short pass in `make check`: a benchmark that crashes, stops building or trips a
    # sanitizer fails; no figure is judged. It runs the same sources against the sanitized
    # library the tests use, so that check builds no kernel source a second time; under its own
    # folder, with the measured build's name (the targets it must run are found by that name).
    add_executable(${s}_bench_smoke ${benches})
    target_link_libraries(${s}_bench_smoke PRIVATE kern_san benchmark benchmark_main Threads::Threads)
    target_compile_options(${s}_bench_smoke PRIVATE -O1)
    set_target_properties(${s}_bench_smoke PROPERTIES OUTPUT_NAME ${s}_bench
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench_smoke)
    add_test(NAME ${s}_bench COMMAND ${CMAKE_SOURCE_DIR}/tools/bench_table.py smoke
        $<TARGET_FILE:${s}_bench_smoke> ${CMAKE_SOURCE_DIR})
    set_tests_properties(${s}_bench PROPERTIES LABELS host TIMEOUT 600
        ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endforeach()

# The system-call table test checks the table against the published numbering: a header
# generated from it names every handler a kernel header declares.
find_program(KERN_PYTHON python3)
set(KERN_SYSCALL_TABLE "" CACHE FILEPATH "the published system-call table (system-calls.md)")
if(NOT KERN_SYSCALL_TABLE)
  foreach(c ${CMAKE_SOURCE_DIR}/../shared/abi/system-calls.md ${CMAKE_SOURCE_DIR}/../../shared/abi/system-calls.md)
    if(EXISTS ${c})
      get_filename_component(KERN_SYSCALL_TABLE ${c} ABSOLUTE)
      break()
    endif()
  endforeach()
endif()
if(TARGET base_tests AND KERN_PYTHON AND KERN_SYSCALL_TABLE AND EXISTS ${KERN_SYSCALL_TABLE})
  set(abi_dir ${CMAKE_BINARY_DIR}/generated)
  set(abi_header ${abi_dir}/syscall_abi_handlers.h)
  set(abi_scanned "")
  foreach(s ${KERN_SUBSYSTEMS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${s}/*.h ${s}/*.cpp)
    list(APPEND abi_scanned ${found})
  endforeach()
  add_custom_command(OUTPUT ${abi_header}
      COMMAND ${KERN_PYTHON} ${CMAKE_SOURCE_DIR}/tools/syscall_abi_gen.py ${KERN_SYSCALL_TABLE}
          ${CMAKE_SOURCE_DIR} ${abi_header}
      DEPENDS ${CMAKE_SOURCE_DIR}/tools/syscall_abi_gen.py ${KERN_SYSCALL_TABLE} ${abi_scanned}
      COMMENT "Reading the published system-call table")
  target_sources(base_tests PRIVATE ${abi_header})
  target_include_directories(base_tests PRIVATE ${abi_dir})
  # The system-call events' metadata, generated from the same table and kept in the tree.
  add_test(NAME syscall_events_table COMMAND ${KERN_PYTHON} ${CMAKE_SOURCE_DIR}/tools/syscall_events_gen.py --check
      ${KERN_SYSCALL_TABLE} ${CMAKE_SOURCE_DIR}/trace/events/syscall_metadata.inc)
  set_tests_properties(syscall_events_table PROPERTIES LABELS host)
else()
  message(STATUS "system-call table test: the published table was not found (set KERN_SYSCALL_TABLE)")
endif()

# The user programs, built as for the image: host tests check the loader's view of them
# against readelf's.
include(${CMAKE_SOURCE_DIR}/user/user.cmake)
if(TARGET vfs_tests)
  add_dependencies(vfs_tests ${USER_PROGRAM_TARGETS})
  target_compile_definitions(vfs_tests PRIVATE KERN_USER_BIN_DIR="${USER_BIN_DIR}")
endif()

# The module tests' objects, built with the image's flags from the project's headers; they
# check them with readelf, nm and ld as their oracles, and sign them with the build's key.
if(TARGET services_tests)
  set(module_fixture ${CMAKE_BINARY_DIR}/module_fixtures/relocation_fixture.o)
  set(module_fixture_objects)
  include(${CMAKE_SOURCE_DIR}/cmake/module_fixtures.cmake)
  foreach(m relocation_fixture ${KERN_MODULE_FIXTURES})
    set(src ${CMAKE_SOURCE_DIR}/services/tests/module_fixtures/${m}.cpp)
    set(obj ${CMAKE_BINARY_DIR}/module_fixtures/${m}.o)
    add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/module_fixtures
        COMMAND ${CMAKE_CXX_COMPILER} ${KERN_MODULE_FLAGS} -I${CMAKE_SOURCE_DIR} -c ${src} -o ${obj}
        DEPENDS ${src} ${CMAKE_SOURCE_DIR}/services/module_record.h COMMENT "Module test object ${m}")
    list(APPEND module_fixture_objects ${obj})
  endforeach()
  add_custom_target(module_fixtures DEPENDS ${module_fixture_objects})
  add_dependencies(services_tests module_fixtures)
  target_compile_definitions(services_tests PRIVATE KERN_MODULE_FIXTURE="${module_fixture}"
      KERN_MODULE_FIXTURE_DIR="${CMAKE_BINARY_DIR}/module_fixtures"
      KERN_MODULE_SIGNING_KEY="${MODULE_SIGNING_KEY}" KERN_TOOLS_DIR="${CMAKE_SOURCE_DIR}/tools")
endif()

# The allocator benchmark compares with mimalloc in the same run; without it the rows say so.
# The 32-bit copy lives in the build machine's i386 multiarch folder (or lib32).
file(GLOB mimalloc_dirs LIST_DIRECTORIES true /usr/lib/i386-* /usr/lib32)
find_library(MIMALLOC_LIBRARY mimalloc PATHS ${mimalloc_dirs} NO_DEFAULT_PATH)
if(TARGET memory_bench AND MIMALLOC_LIBRARY)
  foreach(t memory_bench memory_bench_smoke)
    target_link_libraries(${t} PRIVATE ${MIMALLOC_LIBRARY})
    target_compile_definitions(${t} PRIVATE KERN_BENCH_MIMALLOC=1)
  endforeach()
endif()

add_test(NAME include_check COMMAND ${CMAKE_SOURCE_DIR}/tools/check-includes.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(include_check PROPERTIES LABELS host)

# Fuzz targets: <subsystem>/fuzz/<name>_fuzz.cpp. A target may list sources in <name>.sources:
# kernel sources to have them built into the fuzzing build of it, and helpers of its fuzz/ folder.
# `make check` replays each over its seed corpus <name>_corpus/ so that a crash found once stays
# found: the target and tools/fuzz_replay.cpp (a main() that feeds it every file) linked against
# the sanitized library the tests use, so that check builds no kernel source a second time.
set(fuzz_kernel_sources ${KERN_COMMON} ${KERN_HOST_ONLY} ${KERN_HOST_TESTING})
set(fuzz_found "")
set(fuzz_helpers "")
foreach(s ${KERN_SUBSYSTEMS})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${s}/fuzz/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base ${name})
    set(list ${CMAKE_SOURCE_DIR}/${s}/fuzz/${base}.sources)
    set(srcs ${f})
    if(EXISTS ${list})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
      file(STRINGS ${list} extra)
      foreach(e ${extra})
        list(APPEND srcs ${CMAKE_SOURCE_DIR}/${e})
        if(NOT ${CMAKE_SOURCE_DIR}/${e} IN_LIST fuzz_kernel_sources)
          list(APPEND fuzz_helpers ${CMAKE_SOURCE_DIR}/${e})
        endif()
      endforeach()
    endif()
    # One entry a target: folder|name|base|source|source...
    string(REPLACE ";" "|" joined "${srcs}")
    list(APPEND fuzz_found "${s}|${name}|${base}|${joined}")
  endforeach()
endforeach()

# The helpers of the fuzz folders, built once for every replay (an archive: each takes what it
# calls).
list(REMOVE_DUPLICATES fuzz_helpers)
add_library(kern_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/tools/fuzz_replay.cpp)
target_link_libraries(kern_fuzz_replay_main PRIVATE kern_testing)
set(fuzz_replay_libs kern_testing)
if(fuzz_helpers)
  add_library(kern_fuzz_helpers STATIC ${fuzz_helpers})
  target_link_libraries(kern_fuzz_helpers PUBLIC kern_testing)
  target_compile_options(kern_fuzz_helpers PRIVATE -O1)
  set(fuzz_replay_libs kern_fuzz_helpers)
endif()
foreach(entry ${fuzz_found})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 s)
  list(GET parts 1 name)
  list(GET parts 2 base)
  list(GET parts 3 f)
  # The kernel's own sources are in the library already.
  add_executable(${name}_replay ${f} $<TARGET_OBJECTS:kern_fuzz_replay_main>)
  target_link_libraries(${name}_replay PRIVATE ${fuzz_replay_libs})
  target_compile_options(${name}_replay PRIVATE -O1)
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_replay)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/${s}/fuzz/${base}_corpus)
  set_tests_properties(${name}_corpus PROPERTIES LABELS host TIMEOUT 300)
endforeach()

# The fuzzing builds of the targets, for `make fuzz` only (target kern_fuzz): clang's libFuzzer
# (32-bit, with the sanitizers) against the kernel sources of the host build and their host test
# support, built as one clang library (one object per source, so it builds in parallel).
option(KERN_FUZZ "build the fuzz targets (needs clang++-14 and its i386 libFuzzer)" ON)
find_program(KERN_FUZZ_CXX NAMES clang++-14)
if(KERN_FUZZ AND KERN_FUZZ_CXX)
  # 8-byte atomics on 4-byte aligned fields (the 32-bit ABI's) are library calls under clang;
  # the host test support reports its own misuse through GoogleTest.
  set(fuzz_flags -std=gnu++20 -m32 -march=i686 -fno-pie -O1 -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined -Wno-atomic-alignment -DKERN_HOST=1 -I${CMAKE_SOURCE_DIR})
  # clang's other extra warnings: gcc's optimize attribute has no clang meaning, and the rest
  # are gcc-accepted style.
  # Line tables are enough for the reports' stack traces and build a quarter faster than -g.
  set(fuzz_lib_flags ${fuzz_flags} -gline-tables-only ${KERN_WARN} -Wno-bitwise-instead-of-logical
      -Wno-missing-braces -Wno-unknown-attributes -Wno-unused-const-variable
      -fno-exceptions -fno-rtti -fno-threadsafe-statics -DKERN_SANITIZED=1
      -fsanitize=fuzzer-no-link,address,undefined
      -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  set(fuzz_lib ${CMAKE_BINARY_DIR}/fuzz/lib/libkern_fuzz.a)
  set(fuzz_objs "")
  foreach(src ${fuzz_kernel_sources})
    # No fuzz target reaches the library's assembly, and the C++ flags here do not suit it.
    if(src MATCHES "\\.S$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(obj ${CMAKE_BINARY_DIR}/fuzz/lib/${rel}.o)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${obj_dir})
    add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${KERN_FUZZ_CXX} ${fuzz_lib_flags} -MD -MF ${obj}.d
            -c ${src} -o ${obj}
        DEPENDS ${src} DEPFILE ${obj}.d
        COMMENT "Building fuzz object ${rel}" VERBATIM)
    list(APPEND fuzz_objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${fuzz_lib}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${fuzz_lib}
      COMMAND ${CMAKE_AR} qcs ${fuzz_lib} ${fuzz_objs}
      DEPENDS ${fuzz_objs}
      COMMENT "Linking the fuzz library" VERBATIM)
  add_custom_target(kern_fuzz_lib DEPENDS ${fuzz_lib})

  add_custom_target(kern_fuzz)
  set(KERN_FUZZ_TARGETS "")
  foreach(entry ${fuzz_found})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 s)
    list(GET parts 1 name)
    list(GET parts 2 base)
    list(SUBLIST parts 3 -1 srcs)
    set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
    add_custom_command(OUTPUT ${out}
        COMMAND ${KERN_FUZZ_CXX} ${fuzz_flags} -g -fsanitize=fuzzer,address,undefined ${srcs} ${fuzz_lib}
            -no-pie -lgtest -latomic -pthread -o ${out}
        DEPENDS ${srcs} ${fuzz_lib} IMPLICIT_DEPENDS CXX ${srcs}
        COMMENT "Building fuzz target ${name}" VERBATIM)
    add_custom_target(${name} DEPENDS ${out})
    add_dependencies(${name} kern_fuzz_lib)
    add_dependencies(kern_fuzz ${name})
    list(APPEND KERN_FUZZ_TARGETS "${out}|${CMAKE_SOURCE_DIR}/${s}/fuzz/${base}_corpus")
  endforeach()
  string(REPLACE ";" "\n" fuzz_list "${KERN_FUZZ_TARGETS}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${fuzz_list}\n")
else()
  add_custom_target(kern_fuzz
      COMMAND ${CMAKE_COMMAND} -E echo "fuzzing needs clang++-14 and its i386 libFuzzer (KERN_FUZZ=ON)"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()

# The symbol-table test reads the image build's kernel beside this build, when there is one.
if(TARGET services_tests)
  target_compile_definitions(services_tests PRIVATE KERN_IMAGE_ELF="${CMAKE_BINARY_DIR}/../image/kernel.elf")
endif()

# The cipher code test disassembles the built objects of the rounds.
if(TARGET x86_tests)
  target_compile_definitions(x86_tests PRIVATE
      KERN_CIPHER_OBJECTS="$<JOIN:$<FILTER:$<TARGET_OBJECTS:kern_san>,INCLUDE,/crypto/[^/]*\\.S\\.o$>, >")
endif()
