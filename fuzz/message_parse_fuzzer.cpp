// The message reader on arbitrary bytes, for each message type the client reads from the
// network or from disk. The first byte picks the type (its value modulo the number of types):
//   0 Init (the bootstrap reply), 1 Config (the account's configuration), 2 Manifest (through
//   the manifest reader), 3 UUIDFilesystemUpdate (a folder patch), 4 UserBroadcast (the push
//   channel), 5 UuidELKEntry (a per-file record).
// A message that parses has every required field, and writing it and reading it again gives
// the same message and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Log.h"

namespace {

namespace pb = NimboraDataStructures;

void check(bool condition) {
    if (!condition) std::abort();
}

// The manifest through its own reader, every other type through the message reader.
template <class T>
bool parse(T& message, std::string_view bytes) {
    if constexpr (std::is_same_v<T, pb::Manifest>) {
        return nimbora::model::parseManifest(message, bytes);
    } else {
        return nimbora::model::parseMessage(message, bytes);
    }
}

template <class T>
void checkType(std::string_view bytes) {
    T message;
    if (!parse(message, bytes)) return;
    check(message.IsInitialized());
    const std::string written = nimbora::model::serializeMessage(message);
    T again;
    check(parse(again, written));
    check(nimbora::model::serializeMessage(again) == written);
}

// In the order of the first byte's values.
constexpr void (*kChecks[])(std::string_view) = {
    checkType<pb::Init>,          checkType<pb::Config>,
    checkType<pb::Manifest>,      checkType<pb::UUIDFilesystemUpdate>,
    checkType<pb::UserBroadcast>, checkType<pb::UuidELKEntry>};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Missing required fields are logged on every failed parse: not wanted here.
    nimbora::setLogSink([](nimbora::LogLevel, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    kChecks[data[0] % std::size(kChecks)](bytes);
    return 0;
}
