#include "core/runtime/HttpRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace nimbora {
namespace {

constexpr long kTimeoutSeconds = 10;

// The remaining body of a POST, read by readBody.
struct BodySource {
    std::string_view remaining;
};

// The certificate authorities that requests trust.
struct CaBundleSetting {
    std::mutex mutex;
    std::filesystem::path bundle;  // guarded by mutex; empty: the system store
};

CaBundleSetting& caBundleSetting() {
    static CaBundleSetting setting;
    return setting;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// A new easy handle with the options every request shares, or null.
EasyHandle newHandle(const std::string& url) {
    static std::once_flag globalInit;
    static CURLcode globalInitResult = CURLE_OK;
    std::call_once(globalInit, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (globalInitResult != CURLE_OK) return nullptr;

    EasyHandle handle(curl_easy_init());
    if (!handle) return nullptr;
    CURL* h = handle.get();
    std::filesystem::path bundle;
    {
        CaBundleSetting& setting = caBundleSetting();
        std::lock_guard lock(setting.mutex);
        bundle = setting.bundle;
    }
    const bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    (bundle.empty() || curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str()) == CURLE_OK);
    return ok ? std::move(handle) : nullptr;
}

// Performs the transfer; on success stores the status code.
bool perform(CURL* handle, long& responseCode) {
    if (curl_easy_perform(handle) != CURLE_OK) return false;
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return false;
    responseCode = code;
    return true;
}

}  // namespace

void HttpRequest::setCaBundle(std::filesystem::path bundle) {
    CaBundleSetting& setting = caBundleSetting();
    std::lock_guard lock(setting.mutex);
    setting.bundle = std::move(bundle);
}

std::size_t HttpRequest::appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t HttpRequest::readBody(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* body = static_cast<BodySource*>(source);
    const std::size_t n = std::min(size * count, body->remaining.size());
    std::memcpy(buffer, body->remaining.data(), n);
    body->remaining.remove_prefix(n);
    return n;
}

bool HttpRequest::get(std::string url) {
    responseCode_ = 0;
    responseText_.clear();
    EasyHandle handle = newHandle(url);
    if (!handle) return false;
    CURL* h = handle.get();
    if (curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpRequest::appendBody) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseText_) != CURLE_OK) {
        return false;
    }
    return perform(h, responseCode_);
}

bool HttpRequest::post(std::string url, std::string body) {
    responseCode_ = 0;
    BodySource source{body};
    EasyHandle handle = newHandle(url);
    if (!handle) return false;
    CURL* h = handle.get();
    if (curl_easy_setopt(h, CURLOPT_POST, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpRequest::readBody) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_READDATA, &source) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody) != CURLE_OK) {
        return false;
    }
    return perform(h, responseCode_);
}

}  // namespace nimbora
