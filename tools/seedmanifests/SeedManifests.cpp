// nimbora_seed_manifests HEADER SEEDFILE
//
// Builds the manifest with which each of a new account's default folders and the template folder
// starts (an empty folder with its description and fixed fields), encrypts it with the block
// cipher of this build and writes
//   HEADER     the C++ header with each folder's manifest keypair (block id and key, hex);
//   SEEDFILE   the ciphertexts, one block a line, for the local service's "--seed-blocks".
// The output follows from the build's settings alone (block salt, folder owner), so it is the same
// in every build with the same settings. A file whose content would not change is left untouched.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/blockstore/BlockCipher.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/Hex.h"

namespace {

struct InitialFolder {
    std::string_view constant;  // name of its constant in the header
    std::string_view uuid;      // the uuid its manifest carries
    std::string_view description;
};

// The folder that opens one of these takes its own uuid; the manifest's is a fixed placeholder
// (the template folder's is the uuid configurations list it under).
constexpr InitialFolder kFolders[] = {
    {"kMyZededuvi", "0bdc84f7-2865-4bff-8c40-716a52781771", "My Zededuvi"},
    {"kMySync", "7fdd9899-f5b4-4786-b8f9-c1651094a799", "My Sync"},
    {"kTemplateFolder", "ea028eeb-4d19-4880-913d-89d2bcde3d75", "New Folder"},
};

struct SealedManifest {
    std::string blockId;  // hex
    std::string key;      // hex
    std::string ciphertext;
};

// An empty folder: no entries, no totals, no times, no change id, origin or host, so that nothing
// varies from build to build.
std::string emptyManifest(const InitialFolder& folder) {
    NimboraDataStructures::Manifest manifest;
    manifest.set_version(1);
    manifest.set_uuid(std::string(folder.uuid));
    manifest.set_createdttm(0);
    manifest.set_owneruuid(std::string(nimbora::settings::kDefaultFolderOwner));
    manifest.set_originregion(0);
    manifest.set_description(std::string(folder.description));
    manifest.set_modifieddttm(0);
    manifest.set_totalsize(0);
    manifest.set_totalfiles(0);
    return nimbora::model::serializeMessage(manifest);
}

SealedManifest seal(const std::string& plaintext) {
    const std::unique_ptr<nimbora::EncryptedBlock> block =
        nimbora::encryptBlock(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    return {nimbora::hexEncode(block->keypair.blockId), nimbora::hexEncode(block->keypair.key),
            std::string(reinterpret_cast<const char*>(block->ciphertext.get()), block->ciphertextLength)};
}

std::string headerText(const SealedManifest (&sealed)[std::size(kFolders)]) {
    std::string text =
        "// Generated at build time by tools/seedmanifests from the build's settings; do not edit.\n"
        "//\n"
        "// The manifest keypairs with which a new account's default folders and the template folder\n"
        "// start. Each names an encrypted empty manifest (its owner settings::kDefaultFolderOwner)\n"
        "// that the service holds: the local service is seeded with them through \"--seed-blocks\".\n"
        "#pragma once\n"
        "\n"
        "#include <string_view>\n"
        "\n"
        "namespace nimbora::initial_manifests {\n"
        "\n"
        "struct InitialManifest {\n"
        "    std::string_view uuid;  // the uuid the manifest carries; an opened folder keeps its own\n"
        "    std::string_view description;\n"
        "    std::string_view blockId;  // 64 hex digits: SHA-256 of the ciphertext\n"
        "    std::string_view key;      // 64 hex digits: SHA-256 of the manifest\n"
        "};\n"
        "\n";
    for (std::size_t i = 0; i < std::size(kFolders); ++i) {
        text += "inline constexpr InitialManifest " + std::string(kFolders[i].constant) + "{\"" +
                std::string(kFolders[i].uuid) + "\", \"" + std::string(kFolders[i].description) +
                "\",\n    \"" + sealed[i].blockId + "\",\n    \"" + sealed[i].key + "\"};\n";
    }
    text += "\ninline constexpr InitialManifest kAll[] = {";
    for (std::size_t i = 0; i < std::size(kFolders); ++i) {
        text += (i == 0 ? "" : ", ") + std::string(kFolders[i].constant);
    }
    text += "};\n\n}  // namespace nimbora::initial_manifests\n";
    return text;
}

std::string seedText(const SealedManifest (&sealed)[std::size(kFolders)]) {
    std::string text =
        "# Blocks the local service is seeded with (--seed-blocks): the initial manifests of a new\n"
        "# account's default folders and of the template folder. One block a line: its id (the\n"
        "# SHA-256 of the ciphertext, 64 hex digits), one space, the ciphertext in hex.\n";
    for (const SealedManifest& manifest : sealed) {
        text += manifest.blockId + " " + nimbora::hexEncodeString(manifest.ciphertext) + "\n";
    }
    return text;
}

// Replaces `path` with `text` unless it already holds exactly that.
bool writeIfChanged(const std::filesystem::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.is_open() && old == text) return true;
    std::filesystem::create_directories(path.parent_path());
    if (!nimbora::writeFileAtomically(path, text)) return false;
    // Readable like any other output of the build (the temporary file was made private).
    using std::filesystem::perms;
    std::filesystem::permissions(
        path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: nimbora_seed_manifests HEADER SEEDFILE\n");
        return 2;
    }
    try {
        SealedManifest sealed[std::size(kFolders)];
        for (std::size_t i = 0; i < std::size(kFolders); ++i) sealed[i] = seal(emptyManifest(kFolders[i]));
        for (const auto& [path, text] :
             {std::pair{argv[1], headerText(sealed)}, std::pair{argv[2], seedText(sealed)}}) {
            if (!writeIfChanged(std::filesystem::absolute(path), text)) {
                std::fprintf(stderr, "nimbora_seed_manifests: cannot write %s\n", path);
                return 1;
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nimbora_seed_manifests: %s\n", error.what());
        return 1;
    }
    return 0;
}
