# Refuses update-key settings under which a stranger could sign an update that the program
# accepts. Kept apart from CMakeLists.txt so that `cmake -P` can check a setting alone.
#
# tavlin_check_update_key(<key> <packaged> <url>...) stops configure when:
#   - the key is one of the points of small order, whatever the build: under such a key a
#     signature made without any secret (R = the identity, S = 0) verifies for a share of
#     all messages;
#   - the build is packaged, or any update URL is not an ".invalid" placeholder (its host
#     ends in ".invalid"), and the key is missing or is the RFC 8032 test key, whose
#     private half is published.

set(TAVLIN_RFC8032_TEST_PUBKEY "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")

# Every 32-byte encoding of a point of order 1, 2, 4 or 8, with the non-canonical ones
# (y >= p, or x = 0 with the sign bit set), in standard base64.
set(_TAVLIN_SMALL_ORDER_KEYS
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU="
  "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU="
  "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o="
  "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o="
  "7P///////////////////////////////////////38="
  "7P////////////////////////////////////////8="
  "7f///////////////////////////////////////38="
  "7f////////////////////////////////////////8="
  "7v///////////////////////////////////////38="
  "7v////////////////////////////////////////8=")

function(tavlin_check_update_key key packaged)
  if(NOT key STREQUAL "" AND NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "TAVLIN_MANIFEST_PUBKEY must be the base64 of a 32-byte Ed25519 public key")
  endif()
  string(LENGTH "${key}" _length)
  if(NOT key STREQUAL "" AND NOT _length EQUAL 44)
    message(FATAL_ERROR "TAVLIN_MANIFEST_PUBKEY must be 44 characters of base64")
  endif()
  list(FIND _TAVLIN_SMALL_ORDER_KEYS "${key}" _small)
  if(NOT _small EQUAL -1)
    message(FATAL_ERROR "TAVLIN_MANIFEST_PUBKEY is a point of small order: signatures made "
                        "without any secret would verify under it")
  endif()
  set(_reaches_users OFF)
  set(_why "")
  if(packaged)
    set(_reaches_users ON)
    set(_why "a packaged build (TAVLIN_PACKAGED)")
  endif()
  foreach(_url IN LISTS ARGN)
    # The host alone decides, in letters, digits, dots and hyphens: a "#" or "?" ends the
    # host before a ".invalid" that follows, and such a URL reaches a real host.
    if(NOT _url MATCHES "^https://[A-Za-z0-9.-]+\\.invalid(:[0-9]+)?/?$")
      set(_reaches_users ON)
      set(_why "a build whose update URL ${_url} is not recognised as a placeholder (https:// and a host "
               "ending in .invalid)")
      break()
    endif()
  endforeach()
  if(_reaches_users AND key STREQUAL "")
    message(FATAL_ERROR "${_why} needs TAVLIN_MANIFEST_PUBKEY: without it every update is refused")
  endif()
  if(_reaches_users AND key STREQUAL TAVLIN_RFC8032_TEST_PUBKEY)
    message(FATAL_ERROR "${_why} may not use the RFC 8032 test key as TAVLIN_MANIFEST_PUBKEY: "
                        "its private half is published, so anyone could sign an update")
  endif()
endfunction()

# `cmake -DKEY=... -DPACKAGED=ON|OFF -DURLS=a;b;c -P update_key_check.cmake`
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
  if(NOT DEFINED PACKAGED)
    set(PACKAGED OFF)
  endif()
  tavlin_check_update_key("${KEY}" ${PACKAGED} ${URLS})
endif()
