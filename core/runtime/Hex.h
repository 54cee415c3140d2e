// Hexadecimal text of binary identifiers and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nimbora {

// Replaces `output` with two lowercase hex digits per byte of `data`, in order.
void hexEncode(std::span<const std::uint8_t> data, std::string& output);
std::string hexEncode(std::span<const std::uint8_t> data);

// The hex text of the bytes of `bytes`.
std::string hexEncodeString(std::string_view bytes);

// Decodes `hex` two characters at a time (a last odd character alone) into `output`; each chunk
// is read as up to two hex digits of either case. A chunk that does not start with a hex digit
// repeats the previous byte (0 for the first). Writes (hex.size() + 1) / 2 bytes, never more
// than `output` holds; returns the number of bytes written. Nothing else is reported.
std::size_t hexDecode(std::string_view hex, std::span<std::uint8_t> output);
// The same decoding into a new byte string of (hex.size() + 1) / 2 bytes.
std::string hexDecode(std::string_view hex);

// A 64-byte keypair (block identifier, then key) as "<64 hex>:<64 hex>" (129 characters).
inline constexpr std::size_t kKeypairSize = 64;
std::string keypairText(std::span<const std::uint8_t, kKeypairSize> keypair);

}  // namespace nimbora
