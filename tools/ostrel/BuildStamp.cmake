# Writes the build time stamp of the driver tool's banner to OUTPUT as a C++ header, in the form
# "Wed Aug 22 12:42:25 2012" (UTC). CMake takes the time from SOURCE_DATE_EPOCH when it is set,
# so a reproducible build gets the same stamp.
string(TIMESTAMP _weekday_month "%a %b" UTC)
string(TIMESTAMP _day "%d" UTC)
string(TIMESTAMP _time_year "%H:%M:%S %Y" UTC)
string(REGEX REPLACE "^0" " " _day "${_day}")
set(_stamp "${_weekday_month} ${_day} ${_time_year}")
if(NOT OUTPUT)
    message(FATAL_ERROR "BuildStamp.cmake: OUTPUT is not set")
endif()
file(WRITE "${OUTPUT}" "// Generated when the driver tool is built.\n#pragma once\n\n"
     "namespace nimbora::ostrel {\ninline constexpr char kBuildStamp[] = \"${_stamp}\";\n}\n")
