/*
 * Runs blocking HTTP transfers over libcurl. get and post each take a configured handle from
 * newHandle, add their body callbacks and pass it to HttpTransfer::perform, which stores a status
 * only when the transfer completed. Without a cancellation the easy interface does the whole
 * transfer; with one, a multi handle drives it, because its poll can be woken from another thread.
 * The certificate bundle path is shared by the process and copied under its mutex for each new
 * handle.
 */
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
    // Views the body string of post, which must stay alive and unchanged until the transfer ends.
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
    // Claiming every byte keeps the transfer going; a smaller count would make libcurl fail it
    // with a write error. With no callback set, libcurl would write the reply to standard output.
    return size * count;
}

// A new easy handle with the options every request shares, or null.
EasyHandle newHandle(const std::string& url) {
    static std::once_flag globalInit;
    static CURLcode globalInitResult = CURLE_OK;
    // libcurl needs its global set-up before the first handle. It is tried once, and the kept
    // result makes every later request fail too if it failed.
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
    // libcurl copies string options, so neither url nor the local bundle has to outlive this call.
    // NOSIGNAL keeps time-outs from using signals, which do not suit a process with several
    // threads. VERIFYHOST 2 requires the certificate to match the host name. The chain stops at
    // the first refused option, and the handle is then dropped, not used half configured.
    const bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    (bundle.empty() || curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str()) == CURLE_OK);
    return ok ? std::move(handle) : nullptr;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// How long one wait for socket activity may last before the transfer's time-outs are looked at.
constexpr int kPollMilliseconds = 1000;

// On a completed transfer, stores the status code.
bool finish(CURLcode result, CURL* handle, long& responseCode) {
    // On either failure responseCode keeps the 0 that get and post set beforehand.
    if (result != CURLE_OK) return false;
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return false;
    responseCode = code;
    return true;
}

}  // namespace

// Runs transfers, entering those that may be cancelled in their HttpCancellation.
struct HttpTransfer {
    // Performs the transfer; on success stores the status code.
    static bool perform(CURL* handle, long& responseCode, HttpCancellation* cancellation) {
        if (cancellation == nullptr) return finish(curl_easy_perform(handle), handle, responseCode);
        MultiHandle multi(curl_multi_init());
        if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return false;
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;  // kept when cancelled or broken off
        // When cancel came first, the transfer is detached again before curl_multi_perform has run
        // once, so nothing connects.
        if (enter(*cancellation, multi.get())) {
            result = run(multi.get(), *cancellation);
            // Must come before multi is destroyed on return: cancel wakes the listed handles under
            // the same mutex, so it cannot reach one that has been cleaned up.
            leave(*cancellation, multi.get());
        }
        // The easy handle belongs to the caller and is detached before the multi handle goes; its
        // response code can still be read afterwards.
        curl_multi_remove_handle(multi.get(), handle);
        return finish(result, handle, responseCode);
    }

    // Drives the transfer until it ends or is cancelled; the transfer's result, or
    // CURLE_ABORTED_BY_CALLBACK.
    static CURLcode run(CURLM* multi, const HttpCancellation& cancellation) {
        for (;;) {
            int running = 0;
            // Does what is possible without waiting. running drops to 0 when the transfer has
            // ended, whether it succeeded or failed.
            if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_ABORTED_BY_CALLBACK;
            if (running == 0) break;
            // Waits for socket activity, a wake-up or the poll limit. A wake-up sent while no poll
            // is running makes the next one return at once, so none is lost between the two calls.
            // Testing the flag after the poll stops the loop before any further transfer work.
            if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK ||
                cancellation.isCancelled()) {
                return CURLE_ABORTED_BY_CALLBACK;
            }
        }
        int queued = 0;
        // The return value of curl_multi_perform covers only the multi handle; the transfer's own
        // result, such as a time-out, arrives in this message.
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) return message->data.result;
        }
        return CURLE_ABORTED_BY_CALLBACK;
    }

    // Makes the transfer reachable by cancel; false when the cancellation came first.
    static bool enter(HttpCancellation& cancellation, CURLM* multi) {
        // Testing the flag and listing the handle under one lock leaves no gap: a cancel is either
        // seen here or finds the handle in the list.
        std::lock_guard lock(cancellation.mutex_);
        if (cancellation.cancelled_) return false;
        cancellation.inFlight_.push_back(multi);
        return true;
    }

    static void leave(HttpCancellation& cancellation, CURLM* multi) {
        std::lock_guard lock(cancellation.mutex_);
        std::erase(cancellation.inFlight_, static_cast<void*>(multi));
    }

    // curl_multi_wakeup may be called from another thread while the owner of the handle is polling
    // it.
    static void wake(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }
};

void HttpCancellation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Each transfer's poll returns at once and finds the flag set.
    for (void* multi : inFlight_) HttpTransfer::wake(multi);
}

bool HttpCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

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
    // Moving the view forward is what remembers the position between calls. For 10 bytes and a
    // buffer of 8, the calls return 8, then 2, then 0.
    body->remaining.remove_prefix(n);
    return n;
}

bool HttpRequest::get(std::string url) {
    responseCode_ = 0;
    // appendBody only appends, so text from an earlier request would otherwise stay in front of
    // the new reply.
    responseText_.clear();
    EasyHandle handle = newHandle(url);
    if (!handle) return false;
    CURL* h = handle.get();
    if (curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpRequest::appendBody) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseText_) != CURLE_OK) {
        return false;
    }
    return HttpTransfer::perform(h, responseCode_, nullptr);
}

bool HttpRequest::post(std::string url, std::string body, HttpCancellation* cancellation) {
    responseCode_ = 0;
    BodySource source{body};
    EasyHandle handle = newHandle(url);
    if (!handle) return false;
    CURL* h = handle.get();
    // With POSTFIELDS null, libcurl asks readBody for the data. The explicit size lets it announce
    // the length up front, and it also covers an empty body.
    if (curl_easy_setopt(h, CURLOPT_POST, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpRequest::readBody) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_READDATA, &source) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody) != CURLE_OK) {
        return false;
    }
    return HttpTransfer::perform(h, responseCode_, cancellation);
}

}  // namespace nimbora
