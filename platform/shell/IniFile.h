// Values in INI files ("[section]" lines followed by "key=value" lines), written the way folder
// settings files such as "desktop.ini" are: the rest of the file is kept as it stands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbora::platform {

// Sets `key` in `section` of `text` to `value`: an existing line of the key (compared without case,
// blanks around it ignored) is replaced, else the line is added at the end of the section, else the
// section is added at the end. Returns the new text; lines end with "\r\n".
std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// setIniValue on the file at `file` (created when missing). False when the file cannot be read or
// written; the file is then left as it was or, when the write itself failed, possibly cut short.
bool writeIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   std::string_view value);

}  // namespace nimbora::platform
