// One libcurl easy handle, owned for the object's life (RAII). Every handle of the engine is made through this
// class so that, after construction and after every Reset(), CURLOPT_NOSIGNAL is set (engine threads must never
// get SIGALRM from name resolution), reply bodies that nobody reads are dropped (libcurl's default would print
// them on the host program's standard output; a request that reads its reply sets its own write callback), and a
// connection not made within 10 s fails the request.
// TLS verification stays at libcurl's default (on). Used by one thread at a time.
#pragma once

#include <curl/curl.h>

namespace transfer {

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
