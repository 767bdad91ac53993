# The test modules (services/tests/module_fixtures), built with the image's flags from the
# project's headers; the host tests and the Debian busybox root use them.
set(KERN_MODULE_FIXTURES exporter importer with_params failing_init second_exporter plain)
set(KERN_MODULE_FLAGS -m32 -mregparm=3 -ffreestanding -fno-pic -fno-pie -O2 -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-threadsafe-statics -fno-asynchronous-unwind-tables -std=c++20)
