# The module signing key pair, made once per build folder: the private half stays under
# module_keys/ there (tools/module-sign.py signs with it), the public half becomes a kernel
# source that every build of the kernel compiles in. Made at configure time: several targets
# compile the source, and a build rule shared by them would run once per target, at once.
find_program(KERN_KEYGEN_PYTHON NAMES python3 REQUIRED)
set(MODULE_KEYS_DIR ${CMAKE_BINARY_DIR}/module_keys)
set(MODULE_SIGNING_KEY ${MODULE_KEYS_DIR}/module_signing_key.pem)
set(MODULE_BUILD_KEY_SOURCE ${MODULE_KEYS_DIR}/module_build_key.cpp)
execute_process(
    COMMAND ${KERN_KEYGEN_PYTHON} ${CMAKE_SOURCE_DIR}/tools/module-key-gen.py ${MODULE_KEYS_DIR}
    RESULT_VARIABLE module_key_rc)
if(NOT module_key_rc EQUAL 0)
  message(FATAL_ERROR "module signing key: tools/module-key-gen.py failed (${module_key_rc})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tools/module-key-gen.py ${CMAKE_SOURCE_DIR}/tools/module_sign_block.py)
list(APPEND KERN_COMMON ${MODULE_BUILD_KEY_SOURCE})
