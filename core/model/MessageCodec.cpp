#include "core/model/MessageCodec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <mutex>
#include <string>

#include "core/model/DataStructures.pb.h"
#include "core/runtime/Log.h"

namespace nimbora::model {
namespace {

// The protocol library's own messages (a missing required field, a message over its limit) go to
// the core's log, which folds a stream of identical ones into a count.
void protobufLogHandler(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message) {
    const LogLevel ours = level >= google::protobuf::LOGLEVEL_ERROR     ? LogLevel::Error
                          : level == google::protobuf::LOGLEVEL_WARNING ? LogLevel::Warning
                                                                        : LogLevel::Info;
    logMessage(ours, LogCategory::Session,
               "protobuf (" + std::string(file) + ":" + std::to_string(line) + "): " + message);
}

void routeProtobufLog() {
    static std::once_flag installed;
    std::call_once(installed, [] { google::protobuf::SetLogHandler(protobufLogHandler); });
}

// `requireConsumed` asks that the input be read to its end.
bool parseWithLimits(google::protobuf::MessageLite& message, std::string_view bytes,
                     const ParseLimits& limits, bool requireConsumed) {
    routeProtobufLog();
    message.Clear();
    // Checked before anything is read: CodedInputStream counts in int, and a
    // message cut exactly at its byte limit would otherwise look complete.
    if (bytes.size() > limits.totalBytes || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        GOOGLE_LOG(ERROR) << "A protocol message of type " << message.GetTypeName()
                          << " was rejected: " << bytes.size() << " bytes exceed the limit of "
                          << limits.totalBytes;
        return false;
    }
    if (bytes.size() >= limits.warningBytes) {
        GOOGLE_LOG(WARNING) << "Reading dangerously large protocol message of type " << message.GetTypeName()
                            << ": " << bytes.size() << " bytes";
    }
    const int size = static_cast<int>(bytes.size());
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
    input.SetTotalBytesLimit(static_cast<int>(limits.totalBytes));
    input.SetRecursionLimit(limits.recursionDepth);
    // Clears again, parses, and checks the required fields (logging the missing ones).
    if (!message.ParseFromCodedStream(&input)) return false;
    if (requireConsumed && (!input.ConsumedEntireMessage() || input.CurrentPosition() != size)) {
        return false;
    }
    return true;
}

}  // namespace

bool parseMessage(google::protobuf::MessageLite& message, std::string_view bytes) {
    return parseWithLimits(message, bytes, kMessageLimits, true);
}

bool parseManifest(NimboraDataStructures::Manifest& manifest, std::string_view bytes) {
    return parseWithLimits(manifest, bytes, kManifestLimits, false);
}

std::string serializeMessage(const google::protobuf::MessageLite& message) {
    routeProtobufLog();
    return message.SerializePartialAsString();
}

}  // namespace nimbora::model
