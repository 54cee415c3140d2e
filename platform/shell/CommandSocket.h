// Where the running program listens for the local command channel: one socket per user,
//   "$XDG_RUNTIME_DIR/nimbora/command" when XDG_RUNTIME_DIR is an absolute path, else
//   "<cache folder>/nimbora/run/command" (cache folder: $XDG_CACHE_HOME when absolute, else
//   "$HOME/.cache").
// The socket's folder belongs to the user and only the user may enter it (0700): the program
// creates it so, and refuses a folder that another user owns or that others may use. Shared by
// the program and the file-manager extension; no Qt.
//
// One connection carries one message: its length as 4 bytes, most significant first, then that
// many bytes of "<command>\t<argument>" in UTF-8 (no zero byte, at most kCommandMessageMaxBytes).
// The receiver answers kCommandMessageTaken, one byte, once it has taken the message, and closes;
// it closes without an answer when it drops the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbora {

inline constexpr std::size_t kCommandMessageLengthBytes = 4;
inline constexpr std::size_t kCommandMessageMaxBytes = 64 * 1024;
inline constexpr char kCommandMessageTaken = '\x06';

// A message's length as it precedes the message, and back from those bytes.
inline std::array<char, kCommandMessageLengthBytes> commandMessageLengthBytes(std::uint32_t length) {
    std::array<char, kCommandMessageLengthBytes> bytes{};
    for (std::size_t i = 0; i < kCommandMessageLengthBytes; ++i)
        bytes[i] = static_cast<char>((length >> (8 * (kCommandMessageLengthBytes - 1 - i))) & 0xff);
    return bytes;
}

inline std::uint32_t commandMessageLength(const std::array<char, kCommandMessageLengthBytes>& bytes) {
    std::uint32_t length = 0;
    for (const char byte : bytes) length = (length << 8) | static_cast<unsigned char>(byte);
    return length;
}

// The socket's path for this process's environment; empty when neither folder can be named.
std::string commandSocketPath();

// Makes the socket's folder (and missing parents) with mode 0700 and checks it: a folder of this
// user that nobody else may enter or write. False with `problem` set (naming the folder) when it
// cannot be made or fails the check; a folder of this user with wider rights is narrowed to 0700.
bool prepareCommandSocketFolder(const std::string& socketPath, std::string* problem);

}  // namespace nimbora
