/*
 * Builds the exception from its code and text: a code given alone, such as 32, gets "Windows error
 * 32" as its text.
 */
#include "platform/fskit/ECBFSError.h"

#include "platform/fskit/KitText.h"

namespace nimbora::fskit {

namespace {

std::wstring defaultText(int code) {
    return L"Windows error " + std::to_wstring(code);
}

}  // namespace

ECBFSError::ECBFSError(int code) : ECBFSError(code, defaultText(code)) {}

ECBFSError::ECBFSError(int code, const std::wstring& text)
    : std::runtime_error(encodeUtf8Lossy(text)), code_(code), text_(text) {}

}  // namespace nimbora::fskit
