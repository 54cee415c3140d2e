// Small messages the model tests build on.
#pragma once

#include <string>

#include "core/model/DataStructures.pb.h"

namespace nimbora::test {

// A Manifest with its nine required fields set and nothing else.
inline NimboraDataStructures::Manifest minimalManifest() {
    NimboraDataStructures::Manifest manifest;
    manifest.set_version(1);
    manifest.set_uuid("folder");
    manifest.set_createdttm(1);
    manifest.set_owneruuid("owner");
    manifest.set_originregion(0);
    manifest.set_description("Docs");
    manifest.set_modifieddttm(2);
    manifest.set_totalsize(0);
    manifest.set_totalfiles(0);
    return manifest;
}

// Sets all three (required) fields of `keypair` and returns it.
inline NimboraDataStructures::Keypair* fillKeypair(NimboraDataStructures::Keypair* keypair) {
    keypair->set_blockid(std::string(64, 'a'));
    keypair->set_key(std::string(64, 'b'));
    keypair->set_region(0);
    return keypair;
}

}  // namespace nimbora::test
