# The root file-system image `make run` boots: the user programs in a staging folder (those
# named in USER_SBIN_PROGRAMS in /sbin, the others in /bin), made into ext2 by tools/mkroot.sh.
set(KERN_ROOT_STAGING ${CMAKE_BINARY_DIR}/root-staging)
set(KERN_ROOT_IMAGE ${CMAKE_BINARY_DIR}/root.img)
# Small: the boot module stays in memory for as long as the RAM disk serves it.
set(KERN_ROOT_IMAGE_MB 4 CACHE STRING "size of the root image in MB")
set(root_copy_commands "")
foreach(p ${USER_PROGRAM_TARGETS})
  if(p IN_LIST USER_SBIN_PROGRAMS)
    list(APPEND root_copy_commands COMMAND cp ${USER_BIN_DIR}/${p} ${KERN_ROOT_STAGING}/sbin/${p})
  else()
    list(APPEND root_copy_commands COMMAND cp ${USER_BIN_DIR}/${p} ${KERN_ROOT_STAGING}/bin/${p})
  endif()
endforeach()
add_custom_command(OUTPUT ${KERN_ROOT_IMAGE}
    COMMAND rm -rf ${KERN_ROOT_STAGING}
    COMMAND mkdir -p ${KERN_ROOT_STAGING}/bin ${KERN_ROOT_STAGING}/sbin
    ${root_copy_commands}
    # The exec cases' files: a script, a file a magic rule takes, a readable file that is no
    # program, and a set-user-id program.
    COMMAND cp -r ${CMAKE_SOURCE_DIR}/user/root/. ${KERN_ROOT_STAGING}/
    COMMAND chmod 755 ${KERN_ROOT_STAGING}/bin/script_probe ${KERN_ROOT_STAGING}/bin/magic_probe
    COMMAND chmod 644 ${KERN_ROOT_STAGING}/etc/readable
    COMMAND chmod 4755 ${KERN_ROOT_STAGING}/bin/setuid_probe
    # The file the mapping probe maps: two pages and 100 bytes whose every byte follows from
    # its offset.
    COMMAND sh -c "awk 'BEGIN { for (i = 0; i < 8292; i++) printf \"%c\", 97 + (i * 7 + int(i / 4096)) % 26 }' >$0/etc/map_sample" ${KERN_ROOT_STAGING}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/mkroot.sh ${KERN_ROOT_STAGING} ${KERN_ROOT_IMAGE} ${KERN_ROOT_IMAGE_MB}
    DEPENDS ${USER_PROGRAM_TARGETS} ${CMAKE_SOURCE_DIR}/tools/mkroot.sh ${CMAKE_SOURCE_DIR}/tools/mkext2-image.sh ${CMAKE_SOURCE_DIR}/user/root/bin/script_probe
        ${CMAKE_SOURCE_DIR}/user/root/bin/magic_probe ${CMAKE_SOURCE_DIR}/user/root/etc/readable
    VERBATIM)
add_custom_target(root_image ALL DEPENDS ${KERN_ROOT_IMAGE})
