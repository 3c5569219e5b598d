// One libcurl easy handle, owned for the object's life (RAII). Every handle of the engine is made through this
// class so that, after construction and after every Reset(), CURLOPT_NOSIGNAL is set (engine threads must never
// get SIGALRM from name resolution), reply bodies that nobody reads are dropped (libcurl's default would print
// them on the host program's standard output; a request that reads its reply sets its own write callback), and a
// connection not made within 10 s fails the request.
// TLS verification stays at libcurl's default (on). Used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <exception>

namespace transfer {

// Logs a throw that a libcurl callback caught; never throws itself.
void LogCurlCallbackThrow(const char* what) noexcept;

// libcurl calls its callbacks from C frames, which no exception may cross: a callback's work that throws (a failed
// allocation) answers `failure`, which ends the transfer, after `on_throw` has noted why.
template <typename Result, typename Call, typename OnThrow>
Result CallFromCurl(Result failure, Call&& call, OnThrow&& on_throw) noexcept {
    try {
        return call();
    } catch (const std::exception& e) {
        LogCurlCallbackThrow(e.what());
    } catch (...) {
        LogCurlCallbackThrow("unknown exception");
    }
    on_throw();
    return failure;
}
template <typename Result, typename Call>
Result CallFromCurl(Result failure, Call&& call) noexcept {
    return CallFromCurl(failure, call, [] {});
}

class CurlHandle {
public:
    CurlHandle();
    ~CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    // Back to libcurl's defaults, then the settings above again.
    void Reset();
    CURL* get() const { return handle_; }
    // The HTTP status of the last transfer (0 when none arrived).
    long ResponseCode() const;

private:
    void SetDefaults();

    CURL* handle_;
};

}  // namespace transfer
