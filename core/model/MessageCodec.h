// The one way messages of DataStructures.proto are read and written. The
// protobuf library's own ParseFromString uses its defaults (depth 100, up to
// 2 GiB); stored and received records are held to a depth of 64 messages and
// 64 MiB instead, and manifests, which can be large, to 511 MiB. Its
// SerializeAsString refuses (fatally) a message that lacks a required field;
// serializeMessage writes the fields that are set, whatever is missing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/BuildSettings.h"

namespace google::protobuf {
class MessageLite;
}
namespace NimboraDataStructures {
class Manifest;
}

namespace nimbora::model {

struct ParseLimits {
    std::size_t totalBytes;    // larger input is refused
    std::size_t warningBytes;  // from this size on a warning is logged
    int recursionDepth;        // nested messages allowed below the top one
};

inline constexpr ParseLimits kMessageLimits{64u << 20, 32u << 20, 64};
inline constexpr ParseLimits kManifestLimits{settings::kMaxManifestBytes, 419430400, 64};

// Clears `message` and reads `bytes` into it. True only when the input is well
// formed within kMessageLimits, consumed to its end, and every required field
// (of nested messages too) is set; a missing required field is logged with the
// message type and field names. On false the message holds what was read.
bool parseMessage(google::protobuf::MessageLite& message, std::string_view bytes);

// Manifest reader: as parseMessage but within kManifestLimits, and a top-level
// end-group tag ends the message without the rest of the input being required.
bool parseManifest(NimboraDataStructures::Manifest& manifest, std::string_view bytes);

// The encoding of the fields that are set, in field-number order, unknown
// fields last. Required fields are not checked.
std::string serializeMessage(const google::protobuf::MessageLite& message);

}  // namespace nimbora::model
