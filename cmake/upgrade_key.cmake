# The public key upgrade images must be signed with, compiled into the firmware (so every image
# carries the key the next upgrade is checked with, and an upgrade can move to a new key).
#   test  (default) a throwaway P-256 pair made once in the build directory:
#         upgrade_test_key.pem (private, stays there) and upgrade_test_key.pub; the tests sign
#         with it. Never used for a release.
#   none  no key: the device takes images whose checksums hold (boards of old builds).
#   PATH  a PEM public key file: the release key (its private half stays with the release
#         engineer, see docs/upgrade.md).
set(ENCODER_UPGRADE_PUBKEY "test" CACHE STRING "public key of signed upgrade images: test, none or a PEM file")

set(_key_pem "")
if(ENCODER_UPGRADE_PUBKEY STREQUAL "test")
  set(_priv ${CMAKE_BINARY_DIR}/upgrade_test_key.pem)
  set(_pub ${CMAKE_BINARY_DIR}/upgrade_test_key.pub)
  if(NOT EXISTS ${_priv} OR NOT EXISTS ${_pub})
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_PROGRAM} ecparam -name prime256v1 -genkey -noout -out ${_priv}
                    RESULT_VARIABLE _rc1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${OPENSSL_PROGRAM} ec -in ${_priv} -pubout -out ${_pub}
                    RESULT_VARIABLE _rc2 OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc1 EQUAL 0 OR NOT _rc2 EQUAL 0)
      file(REMOVE ${_priv} ${_pub})
      message(FATAL_ERROR "cannot make the throwaway upgrade key pair with ${OPENSSL_PROGRAM}")
    endif()
    file(CHMOD ${_priv} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(READ ${_pub} _key_pem)
  message(STATUS "upgrade images: signed with the throwaway test key ${_priv}")
elseif(ENCODER_UPGRADE_PUBKEY STREQUAL "none" OR ENCODER_UPGRADE_PUBKEY STREQUAL "")
  message(STATUS "upgrade images: no signature key (checksums only)")
else()
  if(NOT EXISTS ${ENCODER_UPGRADE_PUBKEY})
    message(FATAL_ERROR "ENCODER_UPGRADE_PUBKEY: no file ${ENCODER_UPGRADE_PUBKEY}")
  endif()
  file(READ ${ENCODER_UPGRADE_PUBKEY} _key_pem)
  if(NOT _key_pem MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "ENCODER_UPGRADE_PUBKEY: ${ENCODER_UPGRADE_PUBKEY} is not a PEM public key")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ENCODER_UPGRADE_PUBKEY})
  message(STATUS "upgrade images: signed with the key in ${ENCODER_UPGRADE_PUBKEY}")
endif()
set(ENCODER_UPGRADE_KEY_PEM "${_key_pem}")
# Written only when it changes, so a reconfigure does not rebuild the firmware.
configure_file(${CMAKE_CURRENT_LIST_DIR}/upgrade_pubkey.inc.in ${CMAKE_BINARY_DIR}/generated/upgrade/upgrade_pubkey.inc @ONLY)
# Only the file that holds the key sees the generated folder (source properties belong to this
# directory: a CMakeLists.txt of its own for upgrade/ takes these lines with it).
set_source_files_properties(${CMAKE_SOURCE_DIR}/upgrade/upgrade_key.cc PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated
  OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/generated/upgrade/upgrade_pubkey.inc)
