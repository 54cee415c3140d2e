// The folders the core reads and writes, composed from the environment on every call.
//
//   home folder         "NIMBORAHOMEDIR", else "USERPROFILE", else "HOMEDRIVE" joined with
//                       "HOMEPATH" (both set), else "HOME"; when none is set, the account's home
//                       from the password database (getpwuid_r). An empty value counts as set.
//   product folder      home / "Nimbora"
//   legacy data folder  home / ".nimbora"
//   application data    "APPDATA" when set and not empty, else "XDG_DATA_HOME" when absolute,
//                       else <user home> / ".local/share" (user home: "HOME", else getpwuid_r)
//   application folder  application data / "NimboraApp" / "Application Support"
//   cache base          "NIMBORACACHEDIR" when set, else application data / "NimboraApp"
//   cache folder        cache base / "Data"
//
// Relative parts are UTF-8 text joined with joinPath; an empty part gives the folder itself.
// Nothing is created here; the core start creates the folders it needs.
#pragma once

#include <filesystem>
#include <string_view>

namespace nimbora {

// The variable's value as a path, byte for byte; an empty path when the variable is not set.
std::filesystem::path getEnvPath(std::string_view name);

std::filesystem::path homeFolderPath(std::string_view name);
std::filesystem::path productFolderPath(std::string_view relative);
std::filesystem::path dotNimboraDir(std::string_view relative);
std::filesystem::path appSupportPath(std::string_view relative);
std::filesystem::path cacheDataPath(std::string_view relative);

// The per-user application data folder that stands in for "APPDATA" (see above).
std::filesystem::path appDataFolder();

// "HOMEDRIVE", or "C:" when it is not set.
std::filesystem::path homeDrive();

}  // namespace nimbora
