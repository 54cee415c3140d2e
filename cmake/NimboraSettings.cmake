# Settings of the build: values every installation shares. They are compiled in
# through core/runtime/BuildSettings.h, generated from BuildSettings.h.in.

set(NIMBORA_CLIENT_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text the client reports")

# Block salt: 8 bytes as 16 hex digits. Every installation must use the same
# value; blocks and records encrypted under one salt cannot be read under another.
set(NIMBORA_BLOCK_SALT_HEX "5e1c9a07d3b28f46" CACHE STRING "Block cipher salt (16 hex digits)")

# Salt appended by saltedSha256Hex: exactly 26 characters. Stored record names
# and machine identities depend on it.
set(NIMBORA_HASH_SALT "q7Rv2LmX9tKc4Wd8Zp1Hs6Nf3B" CACHE STRING "saltedSha256Hex salt (26 characters)")

string(LENGTH "${NIMBORA_BLOCK_SALT_HEX}" _len)
if(NOT _len EQUAL 16 OR NOT NIMBORA_BLOCK_SALT_HEX MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "NIMBORA_BLOCK_SALT_HEX must be 16 lowercase hex digits")
endif()
string(LENGTH "${NIMBORA_HASH_SALT}" _len)
if(NOT _len EQUAL 26)
    message(FATAL_ERROR "NIMBORA_HASH_SALT must be exactly 26 characters, not ${_len}")
endif()

# bcrypt setting of password hashes and login responses: "$2a$12$" and a fixed
# 22-character salt. The local test service is given the same value.
set(NIMBORA_BCRYPT_SETTING "$2a$12$xQ3vN8kLp2Rt5Wz7Yb1Hje" CACHE STRING "Fixed bcrypt setting (29 characters)")
string(LENGTH "${NIMBORA_BCRYPT_SETTING}" _len)
if(NOT _len EQUAL 29 OR NOT NIMBORA_BCRYPT_SETTING MATCHES "^\\$2a\\$12\\$[./A-Za-z0-9]+$")
    message(FATAL_ERROR "NIMBORA_BCRYPT_SETTING must be \"$2a$12$\" and a 22-character salt")
endif()

configure_file(${PROJECT_SOURCE_DIR}/core/runtime/BuildSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/core/runtime/BuildSettings.h @ONLY)
