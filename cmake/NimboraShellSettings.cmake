# Settings of the application shell's build, compiled in through gui/shell/ShellBuildSettings.h,
# generated from gui/shell/ShellBuildSettings.h.in.

# Keys of the settings cipher (StringCipher), each 8 bytes as 16 hex digits: the current key, for
# everything the GUI enciphers now, and the previous key, for reading the stored logins of older
# versions. A build must keep both fixed: settings enciphered under one key cannot be read under
# another.
set(NIMBORA_SETTINGS_CIPHER_KEY "7c3e91a4d25b08f6" CACHE STRING "Current settings cipher key (16 hex digits)")
set(NIMBORA_PREVIOUS_SETTINGS_CIPHER_KEY "e4a0172f9bc6d358" CACHE STRING "Previous settings cipher key (16 hex digits)")
foreach(_key NIMBORA_SETTINGS_CIPHER_KEY NIMBORA_PREVIOUS_SETTINGS_CIPHER_KEY)
    string(LENGTH "${${_key}}" _len)
    if(NOT _len EQUAL 16 OR NOT ${_key} MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "${_key} must be 16 lowercase hex digits")
    endif()
endforeach()

# The program's version: major, minor, patch and build number (buildVersionString, the tray's
# tooltip, the version the core reports to the server).
set(NIMBORA_VERSION_MAJOR "0" CACHE STRING "Program version: major")
set(NIMBORA_VERSION_MINOR "9" CACHE STRING "Program version: minor")
set(NIMBORA_VERSION_PATCH "14" CACHE STRING "Program version: patch")
set(NIMBORA_VERSION_BUILD "1692" CACHE STRING "Program version: build number")
foreach(_part NIMBORA_VERSION_MAJOR NIMBORA_VERSION_MINOR NIMBORA_VERSION_PATCH NIMBORA_VERSION_BUILD)
    if(NOT ${_part} MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${_part} must be a decimal number")
    endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/gui/shell/ShellBuildSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/gui/shell/ShellBuildSettings.h @ONLY)
