# The kernel image: freestanding, no C library, linked at 0xc1200000 and loaded at 0x1200000.
set(IMAGE_FLAGS -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-sse -mno-mmx -mno-80387 -mregparm=3 -fno-pic -fno-pie
    -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-common -O2 -g)

add_library(kern_objs OBJECT ${KERN_COMMON} ${KERN_IMAGE_ONLY})

# Function tracing: every kernel function starts with a 5-byte call of the entry hook, whose
# addresses the symbol-table step finds in the first link's text. Built without it: what runs while sites are rewritten or on
# every traced call (the patcher and its copies, stop-the-machine, the NMI hooks, the tracer's
# walkers and callbacks, the interrupt-state hooks, the ring writers, the trace clock and the
# counter clock it reads), and the entry paths and early boot of base/image.
set(KERN_UNTRACED_PATTERN "^(trace/function/|trace/ring_|trace/trace_core\\.cpp|trace/trace_clock\\.cpp|trace/irqoff_|trace/latency/|x86/cpu/code_patch\\.cpp|x86/clocks/tsc\\.cpp|x86/interrupts/nmi\\.cpp|memory/cache/fault_safe_access\\.cpp|base/user_copy|base/lib/string\\.cpp|sched/work/cpu_stop\\.cpp|base/image/)")
foreach(src ${KERN_COMMON} ${KERN_IMAGE_ONLY})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  if(rel MATCHES "\\.cpp$" AND NOT rel MATCHES "${KERN_UNTRACED_PATTERN}")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -pg)
  endif()
endforeach()
target_compile_options(kern_objs PRIVATE ${IMAGE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERN_WARN} -fno-use-cxa-atexit>)
target_compile_definitions(kern_objs PUBLIC KERN_IMAGE=1)
target_include_directories(kern_objs PUBLIC ${CMAKE_SOURCE_DIR})

set(IMAGE_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/base/image/kernel.ld)
set(IMAGE_LINK_FLAGS -m32 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,noexecstack
    -Wl,-z,max-page-size=4096 -Wl,-T,${IMAGE_LINK_SCRIPT} -Wl,--no-warn-rwx-segments)

# Every image is linked twice: first with an empty symbol table, whose image the table is made
# from, then with that table. The table lies after everything it lists, so the second link
# moves none of them; the check after the link proves it.
find_program(KERN_PYTHON_EXE NAMES python3 REQUIRED)
set(KSYM_TOOL ${CMAKE_SOURCE_DIR}/tools/kernel_symbols.py)
set(SHIM_CHECK_TOOL ${CMAKE_SOURCE_DIR}/tools/check_boot_shim.py)
set(KSYM_EMPTY ${CMAKE_BINARY_DIR}/kernel_symbols_empty.S)
add_custom_command(OUTPUT ${KSYM_EMPTY} COMMAND ${KERN_PYTHON_EXE} ${KSYM_TOOL} --empty ${KSYM_EMPTY}
    DEPENDS ${KSYM_TOOL})
function(kernel_image name)
  add_executable(${name}.first ${ARGN} ${KSYM_EMPTY})
  set(table ${CMAKE_BINARY_DIR}/${name}.symbols.S)
  add_custom_command(OUTPUT ${table}
      COMMAND ${KERN_PYTHON_EXE} ${KSYM_TOOL} $<TARGET_FILE:${name}.first> ${table}
      DEPENDS ${name}.first ${KSYM_TOOL} COMMENT "Symbol table of ${name}")
  add_executable(${name} ${ARGN} ${table})
  # After the link: the table moved nothing it lists, and the boot shim is whole at its load
  # address (what the link script's asserts cannot see).
  add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${KERN_PYTHON_EXE} ${KSYM_TOOL} --check $<TARGET_FILE:${name}> ${table}
      COMMAND ${KERN_PYTHON_EXE} ${SHIM_CHECK_TOOL} $<TARGET_FILE:${name}>)
  foreach(t ${name}.first ${name})
    target_compile_options(${t} PRIVATE -m32)
    target_link_options(${t} PRIVATE ${IMAGE_LINK_FLAGS})
    set_target_properties(${t} PROPERTIES LINK_DEPENDS "${IMAGE_LINK_SCRIPT};${SHIM_CHECK_TOOL}" LINKER_LANGUAGE CXX)
  endforeach()
endfunction()

# kernel.elf: what `make run` boots. kernel-test.elf: the same objects plus every in-image test.
kernel_image(kernel.elf $<TARGET_OBJECTS:kern_objs>)

# The virtual shared object: linked as a shared object of its own (code at the offsets the
# kernel uses), stripped of its static symbols, and kept in the image by x86/vdso_image.S.
set(VDSO_SRC ${CMAKE_SOURCE_DIR}/x86/vdso)
set(VDSO_SO ${CMAKE_BINARY_DIR}/vdso.so)
add_custom_command(OUTPUT ${VDSO_SO}
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -c ${VDSO_SRC}/vdso_code.s -o ${CMAKE_BINARY_DIR}/vdso_code.o
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -shared -Wl,-T,${VDSO_SRC}/vdso.lds -Wl,--hash-style=sysv
        -Wl,-soname=kern-vdso.so.1 -Wl,--build-id=none -Wl,-z,noexecstack
        -o ${CMAKE_BINARY_DIR}/vdso.full.so ${CMAKE_BINARY_DIR}/vdso_code.o
    COMMAND ${CMAKE_OBJCOPY} -S ${CMAKE_BINARY_DIR}/vdso.full.so ${VDSO_SO}
    DEPENDS ${VDSO_SRC}/vdso_code.s ${VDSO_SRC}/vdso.lds)
add_custom_target(vdso_image DEPENDS ${VDSO_SO})
add_dependencies(kern_objs vdso_image)
set_source_files_properties(${CMAKE_SOURCE_DIR}/x86/vdso/vdso_image.S PROPERTIES
    COMPILE_DEFINITIONS KERN_VDSO_IMAGE="${VDSO_SO}" OBJECT_DEPENDS ${VDSO_SO})

include(${CMAKE_SOURCE_DIR}/user/user.cmake)
include(${CMAKE_SOURCE_DIR}/tools/mkroot.cmake)

set(KERN_IMAGE_TESTS "")
foreach(s ${KERN_SUBSYSTEMS})
  file(GLOB_RECURSE t CONFIGURE_DEPENDS ${s}/tests/image/*.cpp ${s}/tests/image/*.S
      ${s}/*/tests/image/*.cpp ${s}/*/tests/image/*.S)
  kern_sort_unlayered(t)
  list(APPEND KERN_IMAGE_TESTS ${t})
endforeach()
add_library(kern_test_objs OBJECT ${KERN_IMAGE_TESTS})
target_compile_options(kern_test_objs PRIVATE ${IMAGE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERN_WARN} -fno-use-cxa-atexit>)
target_compile_definitions(kern_test_objs PRIVATE KERN_IMAGE=1 KERN_IMAGE_TESTS=1)
target_include_directories(kern_test_objs PRIVATE ${CMAKE_SOURCE_DIR})
kernel_image(kernel-test.elf $<TARGET_OBJECTS:kern_objs> $<TARGET_OBJECTS:kern_test_objs>)

# The user programs the test image runs are kept in it (exec needs a file system).
add_dependencies(kern_test_objs ${USER_PROGRAM_TARGETS})
set(user_program_defines "")
foreach(p ${USER_PROGRAM_TARGETS})
  string(TOUPPER ${p} upper)
  list(APPEND user_program_defines "KERN_USER_${upper}=\"${USER_BIN_DIR}/${p}\"")
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/base/tests/image/user_programs.S PROPERTIES
    COMPILE_DEFINITIONS "${user_program_defines}" OBJECT_DEPENDS "${USER_PROGRAMS};${USER_OTHER_PROGRAMS}")

# The test modules the Debian busybox root loads, signed with this build's key; plain is also
# kept unsigned.
include(${CMAKE_SOURCE_DIR}/cmake/module_fixtures.cmake)
set(KERN_MODULES_DIR ${CMAKE_BINARY_DIR}/modules)
set(kern_module_files ${KERN_MODULES_DIR}/plain-unsigned.ko)
foreach(m ${KERN_MODULE_FIXTURES})
  set(src ${CMAKE_SOURCE_DIR}/services/tests/module_fixtures/${m}.cpp)
  add_custom_command(OUTPUT ${KERN_MODULES_DIR}/${m}.ko ${KERN_MODULES_DIR}/${m}.o
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KERN_MODULES_DIR}
      COMMAND ${CMAKE_CXX_COMPILER} ${KERN_MODULE_FLAGS} -I${CMAKE_SOURCE_DIR} -c ${src} -o ${KERN_MODULES_DIR}/${m}.o
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/module-sign.py ${MODULE_SIGNING_KEY} ${KERN_MODULES_DIR}/${m}.o
          ${KERN_MODULES_DIR}/${m}.ko
      DEPENDS ${src} ${CMAKE_SOURCE_DIR}/services/module_record.h ${CMAKE_SOURCE_DIR}/tools/module-sign.py
      COMMENT "Test module ${m}")
  list(APPEND kern_module_files ${KERN_MODULES_DIR}/${m}.ko)
endforeach()
add_custom_command(OUTPUT ${KERN_MODULES_DIR}/plain-unsigned.ko
    COMMAND ${CMAKE_COMMAND} -E copy ${KERN_MODULES_DIR}/plain.o ${KERN_MODULES_DIR}/plain-unsigned.ko
    DEPENDS ${KERN_MODULES_DIR}/plain.o)
add_custom_target(test_modules ALL DEPENDS ${kern_module_files})

enable_testing()
include(${CMAKE_SOURCE_DIR}/tools/image_tests.cmake OPTIONAL)

# Outside oracles on what the build linked: the shared object's layout and the user programs.
add_test(NAME vdso_layout COMMAND ${VDSO_SRC}/check_vdso.sh ${VDSO_SO})
add_test(NAME user_programs_static COMMAND ${CMAKE_SOURCE_DIR}/user/check_programs.sh ${USER_PROGRAMS})
add_test(NAME function_sites COMMAND ${CMAKE_SOURCE_DIR}/tools/check-function-sites.sh $<TARGET_FILE:kernel.elf>)
set_tests_properties(vdso_layout user_programs_static function_sites PROPERTIES LABELS image)
