/*
 * Builds the core's folder paths from environment variables, which are read again on each call.
 * Home-based paths start from homeFolder, data and cache paths from appDataFolder; the two try
 * different variables, and both fall back to the password database. The fixed names and the
 * caller's part are then joined on in order.
 */
#include "core/runtime/CoreFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/PathText.h"

namespace nimbora {
namespace {

// A variable that is set but empty gives an empty path, not nullopt, so a caller testing only for
// presence accepts it.
std::optional<std::filesystem::path> envValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

// The account's home folder from the password database; empty when it has none.
std::filesystem::path passwordDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small for the entry. Starting from 16384 bytes, six
    // doublings reach 1 MiB, the last size tried.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // Null both when the account has no entry and when the lookup failed.
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path homeFolder() {
    if (auto value = envValue("NIMBORAHOMEDIR")) return *value;
    if (auto value = envValue("USERPROFILE")) return *value;
    auto homePath = envValue("HOMEPATH");
    auto homeDriveValue = envValue("HOMEDRIVE");
    // Used only as a pair; if either is missing, HOME is tried next.
    if (homePath && homeDriveValue) return joinPath(*homeDriveValue, *homePath);
    if (auto value = envValue("HOME")) return *value;
    return passwordDatabaseHome();
}

std::filesystem::path join(std::filesystem::path base, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) base = joinPath(base, toWidePath(name));
    return base;
}

}  // namespace

std::filesystem::path getEnvPath(std::string_view name) {
    return envValue(name).value_or(std::filesystem::path());
}

std::filesystem::path homeFolderPath(std::string_view name) {
    return join(homeFolder(), {name});
}

std::filesystem::path productFolderPath(std::string_view relative) {
    return join(homeFolder(), {"Nimbora", relative});
}

std::filesystem::path dotNimboraDir(std::string_view relative) {
    return join(homeFolder(), {".nimbora", relative});
}

std::filesystem::path appDataFolder() {
    if (auto value = envValue("APPDATA"); value && !value->empty()) return *value;
    // A relative value is ignored, so the search goes on to the home folder.
    if (auto value = envValue("XDG_DATA_HOME"); value && value->is_absolute()) return *value;
    // Does not go through homeFolder, so NIMBORAHOMEDIR and USERPROFILE have no effect on the data
    // folder.
    std::filesystem::path home = envValue("HOME").value_or(std::filesystem::path());
    if (home.empty()) home = passwordDatabaseHome();
    return join(home, {".local", "share"});
}

std::filesystem::path appSupportPath(std::string_view relative) {
    return join(appDataFolder(), {"NimboraApp", "Application Support", relative});
}

std::filesystem::path cacheDataPath(std::string_view relative) {
    std::filesystem::path base = join(appDataFolder(), {"NimboraApp"});
    // Replaces the base including its NimboraApp level; "Data" is still added below it.
    if (auto value = envValue("NIMBORACACHEDIR")) base = *value;
    return join(base, {"Data", relative});
}

std::filesystem::path homeDrive() {
    return envValue("HOMEDRIVE").value_or(std::filesystem::path("C:"));
}

}  // namespace nimbora
