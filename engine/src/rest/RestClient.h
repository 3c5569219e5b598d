// The engine's client of the farm's REST server: one libcurl handle, a 120 s request time-out and a bounded reply
// buffer. The handle keeps its connections for the client's life, so requests in a row reuse one: owners keep their
// client rather than make one per request. A client has no lock: its owner uses it from one thread at a time (the
// context's heartbeat, the download-list synchronisation, one upload worker). Everything a request needs (prefix,
// login, device id) is passed in by the caller, which copies it under the context lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rest/RetryPolicy.h"
#include "rest/CurlHandle.h"

namespace transfer {

// Values shared by the requests of one pass. `prefix` is the REST prefix to use: the job's own when it has one,
// else the parameter restapi_prefix (the heartbeat and the log upload always use restapi_prefix).
struct RestSession {
    std::string prefix;
    std::string token;  // the access token already URL-escaped, as the context keeps it; never escaped again
    int32_t uid = 0;
    std::string device_id;  // "fp"
};

// The reply of "/init_upload"; code stays -1 when the reply has no "code".
struct InitUploadReply {
    int32_t code = -1;
    std::string msg;
    int32_t block_size = 0;
    int32_t block_count = 0;
    std::string id;
    std::vector<int32_t> blocks_list;
};

// The fixed text that stands for the token in every log line (URLs and the login line alike).
extern const char* const kTokenMask;

// The URL with the value of its "token" query key replaced by kTokenMask; for log lines.
std::string MaskTokenInUrl(const std::string& url);

class RestClient {
public:
    // Bound of the reply text; a longer reply is a transfer failure (4).
    static constexpr std::size_t kDefaultReplyLimit = 64u << 20;

    explicit RestClient(std::size_t reply_limit = kDefaultReplyLimit);

    // A request in progress ends within about a second once `should_abort` answers true (its owner is shutting
    // down); it then fails as a transfer failure (4) and the log upload makes no further attempt. Kept for the
    // client's life; called on the requesting thread.
    void SetAbortCheck(std::function<bool()> should_abort) { should_abort_ = std::move(should_abort); }

    // GET of `url` with the 120 s time-out: 0 for HTTP 200, 4 when the transfer failed, 12 for any other status.
    int Perform(const std::string& url);
    // The body of the last reply that Perform received.
    const std::string& Reply() const { return reply_; }
    // The cause of the last request's failure, for its caller's retry round.
    Retry LastRetry() const { return last_retry_; }

    // "/hb": 0, -1 for an unreadable reply, or Perform's 4 or 12. When the reply asks for the log, uploads
    // `log_path` (the work directory's "transfer.log") with UploadLog.
    int Heartbeat(const RestSession& session, const std::string& log_path);
    // "/log": POSTs the gzip of `log_path`, up to 5 attempts while the transfer fails, waiting between them as the
    // retry round says (ended early by the abort check). 0 whatever the server says; the file
    // layer's negative code when the log cannot be read or compressed (nothing is sent then).
    int UploadLog(const RestSession& session, const std::string& log_path);
    // "/init_upload": 0 (record filled), -1 for an unreadable reply (record untouched), 4 or 12.
    int InitUpload(const RestSession& session, const std::string& remote_path, uint64_t size,
                   const std::string& digest, int32_t job_id, int32_t file_type, int hash_type,
                   const std::string& modified_time_text, InitUploadReply& reply);
    // "/query_download_files", one page of 1000 from the cursor `from`: 0 (reply copied to `reply`), 4 or 12.
    int QueryDownloadFiles(const RestSession& session, int32_t job_id, int64_t from, std::string& reply);
    // "/walk" of one server folder (`session.prefix` is the folder's job's prefix): 0 (reply copied to `reply`),
    // 4 or 12.
    int WalkDir(const RestSession& session, const std::string& dir, const std::string& walk_id, std::string& reply);

private:
    static std::size_t WriteReply(char* data, std::size_t size, std::size_t count, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    bool Aborted() const { return should_abort_ && should_abort_(); }
    // Lets the abort check end the transfer set up on the handle.
    void WatchForAbort();
    // Waits `wait`, or less when the abort check answers true first; false then.
    bool PauseUnlessAborted(std::chrono::milliseconds wait);

    CurlHandle handle_;
    long timeout_seconds_ = 120;
    std::size_t reply_limit_;
    bool reply_overflow_ = false;
    std::string reply_;
    Retry last_retry_ = Retry::kAtOnce;
    std::function<bool()> should_abort_;
};

}  // namespace transfer
