# The module signing key pair, made once per build folder: the private half stays under
# module_keys/ there (tools/module-sign.py signs with it), the public half becomes a kernel
# source that every build of the kernel compiles in.
find_program(KERN_KEYGEN_PYTHON NAMES python3 REQUIRED)
set(MODULE_KEYS_DIR ${CMAKE_BINARY_DIR}/module_keys)
set(MODULE_SIGNING_KEY ${MODULE_KEYS_DIR}/module_signing_key.pem)
set(MODULE_BUILD_KEY_SOURCE ${MODULE_KEYS_DIR}/module_build_key.cpp)
add_custom_command(OUTPUT ${MODULE_BUILD_KEY_SOURCE}
    COMMAND ${KERN_KEYGEN_PYTHON} ${CMAKE_SOURCE_DIR}/tools/module-key-gen.py ${MODULE_KEYS_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/module-key-gen.py ${CMAKE_SOURCE_DIR}/tools/module_sign_block.py
    COMMENT "Module signing key")
list(APPEND KERN_COMMON ${MODULE_BUILD_KEY_SOURCE})
