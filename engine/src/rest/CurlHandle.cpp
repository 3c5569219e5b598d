#include "rest/CurlHandle.h"

#include <new>

#include "platform/Log.h"

namespace transfer {
namespace {

// libcurl waits up to 300 s for a connection by default; a farm that does not take one within this is as down as
// one that refuses, and every transfer's own stall limit is longer.
constexpr long kConnectTimeoutMs = 10000;

size_t DropBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

void LogCurlCallbackThrow(const char* what) noexcept {
    try {
        Log().error("a transfer callback threw: {}", what);
    } catch (...) {
        // Logging needs memory too; the transfer's failure says enough.
    }
}

CurlHandle::CurlHandle() : handle_(curl_easy_init()) {
    if (!handle_) throw std::bad_alloc();
    SetDefaults();
}

CurlHandle::~CurlHandle() {
    curl_easy_cleanup(handle_);
}

void CurlHandle::Reset() {
    curl_easy_reset(handle_);
    SetDefaults();
}

void CurlHandle::SetDefaults() {
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &DropBody);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
}

long CurlHandle::ResponseCode() const {
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

}  // namespace transfer
