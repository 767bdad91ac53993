# The kernel image: freestanding, no C library, linked at 0xc1200000 and loaded at 0x1200000.
set(IMAGE_FLAGS -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-sse -mno-mmx -mno-80387 -mregparm=3 -fno-pic -fno-pie
    -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-common -O2 -g)

add_library(kern_objs OBJECT ${KERN_COMMON} ${KERN_IMAGE_ONLY})
target_compile_options(kern_objs PRIVATE ${IMAGE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERN_WARN} -fno-use-cxa-atexit>)
target_compile_definitions(kern_objs PUBLIC KERN_IMAGE=1)
target_include_directories(kern_objs PUBLIC ${CMAKE_SOURCE_DIR})

set(IMAGE_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/base/image/kernel.ld)
set(IMAGE_LINK_FLAGS -m32 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,noexecstack
    -Wl,-z,max-page-size=4096 -Wl,-T,${IMAGE_LINK_SCRIPT} -Wl,--no-warn-rwx-segments)

# kernel.elf: what `make run` boots. kernel-test.elf: the same objects plus every in-image test.
add_executable(kernel.elf $<TARGET_OBJECTS:kern_objs>)
target_link_options(kernel.elf PRIVATE ${IMAGE_LINK_FLAGS})

set_target_properties(kernel.elf PROPERTIES LINK_DEPENDS ${IMAGE_LINK_SCRIPT} LINKER_LANGUAGE CXX)

set(KERN_IMAGE_TESTS "")
foreach(s ${KERN_SUBSYSTEMS})
  file(GLOB_RECURSE t CONFIGURE_DEPENDS ${s}/tests/image/*.cpp ${s}/tests/image/*.S)
  list(APPEND KERN_IMAGE_TESTS ${t})
endforeach()
add_executable(kernel-test.elf $<TARGET_OBJECTS:kern_objs> ${KERN_IMAGE_TESTS})
target_compile_options(kernel-test.elf PRIVATE ${IMAGE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERN_WARN} -fno-use-cxa-atexit>)
target_compile_definitions(kernel-test.elf PRIVATE KERN_IMAGE=1 KERN_IMAGE_TESTS=1)
target_include_directories(kernel-test.elf PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(kernel-test.elf PRIVATE ${IMAGE_LINK_FLAGS})

set_target_properties(kernel-test.elf PROPERTIES LINK_DEPENDS ${IMAGE_LINK_SCRIPT} LINKER_LANGUAGE CXX)

enable_testing()
include(${CMAKE_SOURCE_DIR}/tools/image_tests.cmake OPTIONAL)
