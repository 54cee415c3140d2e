# Settings of the build: values every installation shares. They are compiled in
# through core/runtime/BuildSettings.h, generated from BuildSettings.h.in.

set(NIMBORA_CLIENT_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text the client reports")

# Build number: the last field of the core's version text ("NimboraCore <date> <time>.<number>").
# A release build passes its own; a local build keeps 0.
set(NIMBORA_BUILD_NUMBER "0" CACHE STRING "Build number shown in the core's version text")
if(NOT NIMBORA_BUILD_NUMBER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "NIMBORA_BUILD_NUMBER must be a decimal number")
endif()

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

# Servers of the line protocol and the "/init" bootstrap. Each has a runtime
# override (environment variables NIMBORA_API_HOST, NIMBORA_SYNC_HOST,
# NIMBORA_BOOTSTRAP_HOST, NIMBORA_PORT, NIMBORA_TLS, NIMBORA_CA_BUNDLE; see
# core/session/NetworkSettings.h). The default hosts lie under the reserved
# ".invalid" domain: a client that is not configured reaches nothing.
set(NIMBORA_DEFAULT_API_HOST "api.nimbora.invalid" CACHE STRING "Line-protocol API host (host or host:port)")
set(NIMBORA_DEFAULT_SYNC_HOST "sync.nimbora.invalid" CACHE STRING "Line-protocol sync host (host or host:port)")
set(NIMBORA_DEFAULT_BOOTSTRAP_HOST "init.nimbora.invalid" CACHE STRING "Host of the HTTPS \"/init\" bootstrap (host or host:port)")
option(NIMBORA_DEFAULT_TLS "Line protocol over TLS (port 443) rather than plain TCP (port 8022)" ON)
set(NIMBORA_TLS_PORT 443 CACHE STRING "Line-protocol port with TLS")
set(NIMBORA_PLAIN_PORT 8022 CACHE STRING "Line-protocol port without TLS")
# Host of the web portal where a share link is opened ("https://" host "/send/" id "/" key); the
# GUI uses the same host. Runtime override: the environment variable NIMBORA_PORTAL_HOST.
set(NIMBORA_PORTAL_HOST "portal.nimbora.invalid" CACHE STRING "Web portal host of share links (host or host:port)")
if(NOT NIMBORA_PORTAL_HOST MATCHES "^[A-Za-z0-9.:-]+$")
    message(FATAL_ERROR "NIMBORA_PORTAL_HOST must be a host name, optionally with \":port\"")
endif()
# Where the share page posts a link: the web hosts of the two social sites, the application
# identifier the first of them issued for the program, the web site's home page (where that site
# sends the user back) and the web address of the program's icon shown beside the post. Compiled
# into the GUI through gui/shell/ShellBuildSettings.h.
set(NIMBORA_FACEBOOK_HOST "www.facebook.com" CACHE STRING "Web host of the first social site (host or host:port)")
set(NIMBORA_TWITTER_HOST "twitter.com" CACHE STRING "Web host of the second social site (host or host:port)")
set(NIMBORA_FACEBOOK_APP_ID "0" CACHE STRING "Application identifier the first social site issued (decimal digits)")
set(NIMBORA_WEB_HOME_PAGE "http://www.nimbora.invalid/" CACHE STRING "Home page of the web site (http or https URL)")
set(NIMBORA_SHARE_ICON_URL "https://www.nimbora.invalid/images/nimboraIcon.png" CACHE STRING "Web address of the program's icon (http or https URL)")
foreach(_host NIMBORA_FACEBOOK_HOST NIMBORA_TWITTER_HOST)
    if(NOT ${_host} MATCHES "^[A-Za-z0-9.:-]+$")
        message(FATAL_ERROR "${_host} must be a host name, optionally with \":port\"")
    endif()
endforeach()
if(NOT NIMBORA_FACEBOOK_APP_ID MATCHES "^[0-9]+$")
    message(FATAL_ERROR "NIMBORA_FACEBOOK_APP_ID must be a decimal number")
endif()
foreach(_url NIMBORA_WEB_HOME_PAGE NIMBORA_SHARE_ICON_URL)
    if(NOT ${_url} MATCHES "^https?://[A-Za-z0-9.:-]+(/[A-Za-z0-9._~%/?#&=+,;:@!$'()*-]*)?$")
        message(FATAL_ERROR "${_url} must be an http or https URL without blanks, quotes or backslashes")
    endif()
endforeach()
# The self-updater's public key: the Ed25519 key whose signature the update feed must carry, as
# 64 hex digits (the 32 bytes of the raw key). Empty: the program checks for no update.
set(NIMBORA_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key of the update feed (64 hex digits); empty: no update check")
string(LENGTH "${NIMBORA_UPDATE_PUBLIC_KEY}" _len)
if(NOT _len EQUAL 0 AND (NOT _len EQUAL 64 OR NOT NIMBORA_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$"))
    message(FATAL_ERROR "NIMBORA_UPDATE_PUBLIC_KEY must be empty or exactly 64 hex digits")
endif()
set(NIMBORA_DEFAULT_CA_BUNDLE "" CACHE STRING "Extra CA bundle (PEM file) trusted beside the system store; empty: none")
# Largest manifest any reader accepts, in bytes; also the largest plaintext a
# block or record may inflate to.
set(NIMBORA_MAX_MANIFEST_BYTES 535822336)
# Largest "DATA" payload of the line protocol, in bytes: the largest manifest
# plus 1 MiB. The local service is given the same value.
math(EXPR _default_payload "${NIMBORA_MAX_MANIFEST_BYTES} + 1048576")
set(NIMBORA_MAX_DATA_PAYLOAD ${_default_payload} CACHE STRING "Largest line-protocol payload in bytes")
if(NIMBORA_MAX_DATA_PAYLOAD LESS NIMBORA_MAX_MANIFEST_BYTES)
    message(FATAL_ERROR "NIMBORA_MAX_DATA_PAYLOAD must hold a manifest of ${NIMBORA_MAX_MANIFEST_BYTES} bytes")
endif()
# Owner of the folders a new account starts with (the ownerUUID of their records and of their
# initial manifests): a contact address of the service. It is part of the initial manifests, so
# their keypairs change with it.
set(NIMBORA_DEFAULT_FOLDER_OWNER "contact@nimbora.invalid" CACHE STRING "Owner of a new account's default folders (a contact address)")
if(NOT NIMBORA_DEFAULT_FOLDER_OWNER MATCHES "^[^\"\\\n]+$")
    message(FATAL_ERROR "NIMBORA_DEFAULT_FOLDER_OWNER must be a non-empty text without quotes, backslashes or line breaks")
endif()
# What tools/seedmanifests writes: the initial manifests' keypairs, and their blocks, which the
# local service is seeded with ("--seed-blocks").
set(NIMBORA_INITIAL_MANIFESTS_HEADER ${PROJECT_BINARY_DIR}/generated/core/session/InitialManifests.h)
set(NIMBORA_SEED_BLOCKS_FILE ${PROJECT_BINARY_DIR}/seeds/initial-manifests)
if(NIMBORA_DEFAULT_TLS)
    set(NIMBORA_DEFAULT_TLS_VALUE true)
else()
    set(NIMBORA_DEFAULT_TLS_VALUE false)
endif()

configure_file(${PROJECT_SOURCE_DIR}/core/runtime/BuildSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/core/runtime/BuildSettings.h @ONLY)
