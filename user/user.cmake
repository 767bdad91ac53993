# User programs: freestanding static 32-bit ELF executables with our own start code and
# system-call stubs, built with the build machine's compiler but none of its libraries or
# headers. user_program(name source...) makes ${USER_BIN_DIR}/name.
set(USER_BIN_DIR ${CMAKE_BINARY_DIR}/user)
set(USER_FLAGS -m32 -march=i686 -ffreestanding -nostdinc -fno-stack-protector -fno-pic -fno-pie
    -fno-asynchronous-unwind-tables -fno-omit-frame-pointer -O2 -g -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
set(USER_LINK_FLAGS -m32 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,noexecstack
    -Wl,-e,_start)

add_library(user_runtime OBJECT ${CMAKE_SOURCE_DIR}/user/lib/start.S ${CMAKE_SOURCE_DIR}/user/lib/start.cpp
    ${CMAKE_SOURCE_DIR}/user/lib/syscall_stubs.S ${CMAKE_SOURCE_DIR}/user/lib/thread_stubs.S)
target_compile_options(user_runtime PRIVATE ${USER_FLAGS})
target_include_directories(user_runtime PRIVATE ${CMAKE_SOURCE_DIR})

function(user_program name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:user_runtime>)
  target_compile_options(${name} PRIVATE ${USER_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE ${USER_LINK_FLAGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${USER_BIN_DIR} LINKER_LANGUAGE CXX)
  set(USER_PROGRAMS ${USER_PROGRAMS} ${USER_BIN_DIR}/${name} PARENT_SCOPE)
  set(USER_PROGRAM_TARGETS ${USER_PROGRAM_TARGETS} ${name} PARENT_SCOPE)
endfunction()

# Position-independent programs without a runtime (static-PIE images, the tiny interpreter):
# no relocation is left for them to apply, so they run wherever they are placed.
set(USER_PIE_FLAGS -m32 -march=i686 -ffreestanding -nostdinc -fno-stack-protector -fpie -fvisibility=hidden
    -fno-asynchronous-unwind-tables -O2 -g -Wall -Wextra -Werror -fno-exceptions -fno-rtti)
set(USER_PIE_LINK_FLAGS -m32 -nostdlib -static-pie -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,text
    -Wl,-e,_start)
function(user_pie_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${USER_PIE_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE ${USER_PIE_LINK_FLAGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${USER_BIN_DIR} LINKER_LANGUAGE CXX)
  set(USER_OTHER_PROGRAMS ${USER_OTHER_PROGRAMS} ${USER_BIN_DIR}/${name} PARENT_SCOPE)
  set(USER_PROGRAM_TARGETS ${USER_PROGRAM_TARGETS} ${name} PARENT_SCOPE)
endfunction()

set(USER_PROGRAMS "")
set(USER_OTHER_PROGRAMS "")
set(USER_PROGRAM_TARGETS "")
user_program(entry_probe ${CMAKE_SOURCE_DIR}/user/programs/entry_probe.cpp)
user_program(fault_probe ${CMAKE_SOURCE_DIR}/user/programs/fault_probe.cpp)
user_program(ldt_probe ${CMAKE_SOURCE_DIR}/user/programs/ldt_probe.cpp)
user_program(segment_probe ${CMAKE_SOURCE_DIR}/user/programs/segment_probe.cpp)
user_program(ldt_mover ${CMAKE_SOURCE_DIR}/user/programs/ldt_mover.cpp)
user_program(init ${CMAKE_SOURCE_DIR}/user/programs/init.cpp)
user_program(test_runner ${CMAKE_SOURCE_DIR}/user/programs/test_runner.cpp)
user_program(arg_probe ${CMAKE_SOURCE_DIR}/user/programs/arg_probe.cpp)
user_program(signal_probe ${CMAKE_SOURCE_DIR}/user/programs/signal_probe.cpp)
user_program(trace_probe ${CMAKE_SOURCE_DIR}/user/programs/trace_probe.cpp)
user_program(setuid_probe ${CMAKE_SOURCE_DIR}/user/programs/setuid_probe.cpp)
user_program(pipe_probe ${CMAKE_SOURCE_DIR}/user/programs/pipe_probe.cpp)
user_program(time_probe ${CMAKE_SOURCE_DIR}/user/programs/time_probe.cpp)
user_program(clock_probe ${CMAKE_SOURCE_DIR}/user/programs/clock_probe.cpp)
user_program(event_probe ${CMAKE_SOURCE_DIR}/user/programs/event_probe.cpp)
user_program(watch_probe ${CMAKE_SOURCE_DIR}/user/programs/watch_probe.cpp)
user_program(vm86_probe ${CMAKE_SOURCE_DIR}/user/programs/vm86_probe.cpp)
user_program(watch_stress ${CMAKE_SOURCE_DIR}/user/programs/watch_stress.cpp)
user_program(thread_exec_probe ${CMAKE_SOURCE_DIR}/user/programs/thread_exec_probe.cpp)
user_program(map_probe ${CMAKE_SOURCE_DIR}/user/programs/map_probe.cpp)
user_program(lock_probe ${CMAKE_SOURCE_DIR}/user/programs/lock_probe.cpp)
user_program(file_lock_probe ${CMAKE_SOURCE_DIR}/user/programs/file_lock_probe.cpp)
user_program(core_probe ${CMAKE_SOURCE_DIR}/user/programs/core_probe.cpp)
user_program(core_collect ${CMAKE_SOURCE_DIR}/user/programs/core_collect.cpp)
user_program(oom_probe ${CMAKE_SOURCE_DIR}/user/programs/oom_probe.cpp)
user_program(pifs_probe ${CMAKE_SOURCE_DIR}/user/programs/pifs_probe.cpp)
user_program(kofs_probe ${CMAKE_SOURCE_DIR}/user/programs/kofs_probe.cpp)
user_program(physmem_probe ${CMAKE_SOURCE_DIR}/user/programs/physmem_probe.cpp)
user_program(group_probe ${CMAKE_SOURCE_DIR}/user/programs/group_probe.cpp)
user_program(copy_probe ${CMAKE_SOURCE_DIR}/user/programs/copy_probe.cpp)
# The two ends of init's pipeline.
user_program(count_up ${CMAKE_SOURCE_DIR}/user/programs/count_up.cpp)
user_program(names_probe ${CMAKE_SOURCE_DIR}/user/programs/names_probe.cpp)
user_program(shared_write_probe ${CMAKE_SOURCE_DIR}/user/programs/shared_write_probe.cpp)
user_program(flag_request_probe ${CMAKE_SOURCE_DIR}/user/programs/flag_request_probe.cpp)
user_program(debug_target ${CMAKE_SOURCE_DIR}/user/programs/debug_target.cpp)
user_program(sum_lines ${CMAKE_SOURCE_DIR}/user/programs/sum_lines.cpp)
user_program(random_calls ${CMAKE_SOURCE_DIR}/user/programs/random_calls.cpp)
user_pie_program(static_pie ${CMAKE_SOURCE_DIR}/user/programs/static_pie.cpp)
user_pie_program(tiny_interp ${CMAKE_SOURCE_DIR}/user/programs/tiny_interp.cpp)
# A static program that names an interpreter (kept out of the static-program check).
user_program(interp_probe ${CMAKE_SOURCE_DIR}/user/programs/interp_probe.cpp)
list(REMOVE_ITEM USER_PROGRAMS ${USER_BIN_DIR}/interp_probe)
list(APPEND USER_OTHER_PROGRAMS ${USER_BIN_DIR}/interp_probe)
set(USER_SBIN_PROGRAMS init)
