// The kit's error: a Windows error code with a text. Handlers throw it to end
// a request with that code; the kit's own operations throw it when they fail.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbora::fskit {

class ECBFSError : public std::runtime_error {
  public:
    explicit ECBFSError(int code);
    ECBFSError(int code, const std::wstring& text);

    // The Windows error code.
    int code() const { return code_; }
    // The text in wide form; what() holds it as UTF-8.
    const std::wstring& text() const { return text_; }

  private:
    int code_;
    std::wstring text_;
};

// Windows error codes the kit itself raises.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotReady = 21;
inline constexpr int kErrorSharingViolation = 32;  // "files in use": a plain unmount of a busy volume
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorInternal = 1359;
inline constexpr int kErrorTimeout = 1460;

}  // namespace nimbora::fskit
